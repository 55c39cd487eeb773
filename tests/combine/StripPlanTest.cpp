#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/combine/read/StripPlan.h"

namespace framestack {
namespace {

TEST(PlanStrips, EveryRowIsInAStripTheLastMayBeShorter) {
  struct Case {
    std::int32_t height;
    std::vector<StripSpan> strips;
  } cases[] = {
      {1, {{0, 1}}},
      {29, {{0, 29}}},
      {30, {{0, 30}}},
      {31, {{0, 30}, {30, 1}}},
      {61, {{0, 30}, {30, 30}, {60, 1}}},
      {90, {{0, 30}, {30, 30}, {60, 30}}},
      {0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(PlanStrips(c.height, 30), c.strips) << "H=" << c.height;
}

TEST(GaugeAfterStrip, ShowsTheShareOfRowsAboveTheStripJustFinished) {
  struct Case {
    std::int32_t height;
    std::vector<int> gauge;
  } cases[] = {
      {300, {0, 10, 20, 30, 40, 50, 60, 70, 80, 90}},
      {30, {0}},
      {45, {0, 67}},            // 66.67 rounds up
      {2000, {0, 2, 3, 4, 6}},  // 1.5 to the even 2, 4.5 to 4
      {120, {0, 25, 50, 75}},
  };
  for (const Case& c : cases) {
    std::vector<int> got;
    for (std::size_t i = 0; i < c.gauge.size(); ++i)
      got.push_back(GaugeAfterStrip(i, 30, c.height));
    EXPECT_EQ(got, c.gauge) << "H=" << c.height;
  }
}

TEST(PlanBatches, WholeRowsWhenARowFitsElseColumnRanges) {
  const StripSpan strip{60, 30};
  struct Case {
    std::int32_t width;
    std::int64_t maxPixels;
    std::vector<PixelBatch> batches;
  } cases[] = {
      {100, 3000, {{60, 30, 0, 100}}},
      {100, 1000000, {{60, 30, 0, 100}}},
      {100, 2300, {{60, 15, 0, 100}, {75, 15, 0, 100}}},  // even rows, not 23 + 7
      {100, 1000, {{60, 10, 0, 100}, {70, 10, 0, 100}, {80, 10, 0, 100}}},
      {100, 100,
       [] {
         std::vector<PixelBatch> rows;
         for (int r = 0; r < 30; ++r) rows.push_back({60 + r, 1, 0, 100});
         return rows;
       }()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PlanBatches(strip, c.width, c.maxPixels), c.batches) << c.width << " " << c.maxPixels;

  // A row wider than the limit is cut into column ranges of nearly equal width.
  auto split = PlanBatches({0, 2}, 10, 4);
  std::vector<PixelBatch> expected{{0, 1, 0, 4}, {0, 1, 4, 3}, {0, 1, 7, 3},
                                   {1, 1, 0, 4}, {1, 1, 4, 3}, {1, 1, 7, 3}};
  EXPECT_EQ(split, expected);
}

TEST(BatchPixelLimit, KeepsAllFramesSlabsWithinTheBudget) {
  EXPECT_EQ(BatchPixelLimit(10, 3000), 100);
  EXPECT_EQ(BatchPixelLimit(1000, 3000), 1);
  EXPECT_EQ(BatchPixelLimit(100000, 3000), 1);  // never zero
  for (std::size_t n : {1u, 7u, 40u, 1000u}) {
    std::int64_t limit = BatchPixelLimit(n, 2 * 1024 * 1024);
    EXPECT_LE(std::int64_t(n) * limit * 3, 2 * 1024 * 1024) << n;
  }
}

TEST(PlanBlockReads, OneContiguousReadPerPlaneForWholeRows) {
  // 10 x 8 pixels, 16-bit RGB interleaved at offset 100: a row is 60 bytes.
  StoredLayout rgb{10, 8, 3, 2, false, false, 100};
  PixelBatch rows{2, 3, 0, 10};
  EXPECT_EQ(PlanBlockReads(rgb, rows, 1 << 20),
            (std::vector<BlockRead>{{100 + 2 * 60, 180, -1, 2, 1, 3, 0, 10}}));

  // Bottom row first: image rows 2..4 are stored rows 5..3, still one block, reversed.
  StoredLayout flipped = rgb;
  flipped.FlipRows = true;
  EXPECT_EQ(PlanBlockReads(flipped, rows, 1 << 20),
            (std::vector<BlockRead>{{100 + 3 * 60, 180, -1, 4, -1, 3, 0, 10}}));

  // Planes: one block per plane, each plane 10 x 8 x 2 = 160 bytes.
  StoredLayout planes{10, 8, 3, 2, true, false, 0};
  EXPECT_EQ(PlanBlockReads(planes, rows, 1 << 20),
            (std::vector<BlockRead>{{40, 60, 0, 2, 1, 3, 0, 10},
                                    {160 + 40, 60, 1, 2, 1, 3, 0, 10},
                                    {320 + 40, 60, 2, 2, 1, 3, 0, 10}}));

  StoredLayout planesFlipped = planes;
  planesFlipped.FlipRows = true;
  EXPECT_EQ(PlanBlockReads(planesFlipped, {0, 8, 0, 10}, 1 << 20)[1],
            (BlockRead{160, 160, 1, 7, -1, 8, 0, 10}));
}

TEST(PlanBlockReads, LongBlocksAreCutAtRowsAndRowsAtColumns) {
  StoredLayout grey8{10, 8, 1, 1, false, false, 0};
  // Reads of at most 25 bytes: two 10-byte rows a read.
  EXPECT_EQ(PlanBlockReads(grey8, {0, 5, 0, 10}, 25),
            (std::vector<BlockRead>{{0, 20, -1, 0, 1, 2, 0, 10},
                                    {20, 20, -1, 2, 1, 2, 0, 10},
                                    {40, 10, -1, 4, 1, 1, 0, 10}}));
  // Reads of at most 4 bytes: each row in pieces.
  EXPECT_EQ(
      PlanBlockReads(grey8, {3, 1, 0, 10}, 4),
      (std::vector<BlockRead>{
          {30, 4, -1, 3, 1, 1, 0, 4}, {34, 4, -1, 3, 1, 1, 4, 4}, {38, 2, -1, 3, 1, 1, 8, 2}}));
  // A column range of a batch reads only its columns, row by row.
  StoredLayout rgb{10, 8, 3, 2, false, true, 6};
  EXPECT_EQ(PlanBlockReads(rgb, {1, 2, 4, 3}, 1 << 20),
            (std::vector<BlockRead>{{6 + 5 * 60 + 24, 18, -1, 2, -1, 1, 4, 3},
                                    {6 + 6 * 60 + 24, 18, -1, 1, -1, 1, 4, 3}}));
}

}  // namespace
}  // namespace framestack
