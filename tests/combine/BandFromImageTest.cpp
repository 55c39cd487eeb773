// The band of the tone step taken from the combined image, a band given by the user, and the
// notice after a run whose band left the picture flat.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "CombineFixtures.h"
#include "core/run/FrameChecks.h"
#include "core/base/Messages.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/run/StackingRun.h"
#include "core/io/IOGraphics.h"
#include "support/TestSupport.h"

namespace framestack::test {
namespace {

namespace fs = std::filesystem;

const CombineOperation* const kOperations[] = {&AverageOperation(), &MedianOperation(),
                                               &SigmaClippingOperation(),
                                               &SigmaMedianClippingOperation()};

// Dim frames (levels up to 2000, the documented band would pin them all): the band from the
// image must be the same, and so the file, whatever the threads and bands; it must be the
// file a run with that band given by value writes; and the observer still hears of every
// strip in order with a gauge from 0 to 100.
TEST(BandFromImage, SameResultWhateverThreadsAndBandsAndEqualToTheBandGiven) {
  struct Series {
    std::string label;
    std::int32_t W, H;
    TiffLayout layout;
  } series[] = {{"rgb16", 23, 67, {3, 16, false}}, {"grey16", 19, 41, {1, 16, false}}};
  std::mt19937 rng(5);
  for (const Series& s : series) {
    TempDir dir;
    std::vector<std::string> frames =
        WriteRandomSeries(dir.Path().string(), "f", 9, s.W, s.H, s.layout, rng);
    // Darken every frame: samples / 32, so the picture lies below the documented band.
    for (const std::string& frame : frames) {
      TImgRec image;
      PixelBuffer buffer;
      LoadAndTransformImage(frame, image, buffer, 16, true, false);
      std::vector<std::uint16_t> samples(
          buffer.Words(), buffer.Words() + std::size_t(s.W) * s.H * std::size_t(s.layout.Channels));
      for (auto& v : samples) v = std::uint16_t(v / 32);
      WriteTiffFrame(frame, s.W, s.H, s.layout, samples);
    }
    for (const CombineOperation* op : kOperations) {
      SCOPED_TRACE(s.label + ", " + op->Name);
      StackingOptions automatic;
      automatic.Mode = BandMode::FromImage;
      automatic.Band.Gamma = 1.8;
      automatic.Threads = 1;
      RecordingObserver first;
      StackingSummary summary;
      ASSERT_EQ(StackingRun(frames, *op, dir.Path() / "auto", first, automatic, summary),
                RunOutcome::Done);
      const auto expected = ReadBytes((dir.Path() / "auto" / op->ResultFileName).string());
      EXPECT_LT(summary.Band.High, 2100);
      EXPECT_LT(summary.Band.Low, summary.Band.High);
      EXPECT_EQ(summary.Band.Gamma, 1.8);

      StackingOptions given;
      given.Mode = BandMode::Custom;
      given.Band = summary.Band;
      RecordingObserver second;
      ASSERT_EQ(StackingRun(frames, *op, dir.Path() / "given", second, given), RunOutcome::Done);
      EXPECT_EQ(ReadBytes((dir.Path() / "given" / op->ResultFileName).string()), expected);
      EXPECT_EQ(first.Pixels, second.Pixels);

      std::vector<TImgRec> described;
      ASSERT_TRUE(CheckSeries(frames, 0, described));
      struct Engine {
        int threads;
        std::int64_t budget;
      } engines[] = {{2, 1}, {7, 9 * 3 * 5}, {15, 9 * 3 * 40}, {4, DefaultSlabSampleBudget}};
      for (const Engine& e : engines) {
        const fs::path out = dir.Path() / "engine";
        fs::create_directories(out);
        RecordingObserver observer;
        EngineOptions options;
        options.Threads = e.threads;
        options.SlabSampleBudget = e.budget;
        options.Band.Gamma = 1.8;
        options.Results.Mode = BandMode::FromImage;
        ASSERT_EQ(CombineCheckedFrames(frames, described, *op, out / op->ResultFileName, observer,
                                       options),
                  RunOutcome::Done);
        EXPECT_EQ(ReadBytes((out / op->ResultFileName).string()), expected)
            << e.threads << " threads, budget " << e.budget;
        EXPECT_EQ(observer.Pixels, first.Pixels);
        std::int32_t row = 0;
        for (auto [firstRow, rows] : observer.StripRows) {
          EXPECT_EQ(firstRow, row);
          row += rows;
        }
        EXPECT_EQ(row, s.H);
        ASSERT_FALSE(observer.Gauge.empty());
        EXPECT_EQ(observer.Gauge.front(), 0);
        EXPECT_EQ(observer.Gauge.back(), 100);
        EXPECT_TRUE(std::is_sorted(observer.Gauge.begin(), observer.Gauge.end()));
      }
    }
  }
}

// A cancel in either pass of the band from the image, or in the one pass of a given band,
// leaves neither the result nor the FITS files.
TEST(BandFromImage, ACancelWritesNothing) {
  TempDir dir;
  std::mt19937 rng(8);
  const auto frames = WriteRandomSeries(dir.Path().string(), "f", 8, 9, 150, {3, 16, false}, rng);
  // Five strips: a cancel at once, after the first strip shown and after the fourth.
  for (BandMode mode : {BandMode::FromImage, BandMode::Documented}) {
    for (int cancelAfter : {0, 1, 4}) {
      const fs::path out = dir.Path() / "out";
      StackingOptions options;
      options.Mode = mode;
      options.Threads = 3;
      options.LinearFile = out / "linear.fits";
      options.RejectionMapFile = out / "map.fits";
      RecordingObserver observer(cancelAfter);
      EXPECT_EQ(StackingRun(frames, SigmaClippingOperation(), out, observer, options),
                RunOutcome::Cancelled)
          << cancelAfter;
      EXPECT_TRUE(!fs::exists(out) || fs::is_empty(out)) << int(mode) << " " << cancelAfter;
    }
  }
}

// The notice follows the result it speaks of; a picture the band does not flatten, or a band
// from the image, gives none.
TEST(FlatResult, NoticeAfterTheDocumentedResultOnlyWhenThePictureIsFlat) {
  struct Case {
    std::string label;
    Rgb16 pixel;
    BandMode mode;
    ToneBand band;
    std::vector<std::string> messages;
  } cases[] = {
      {"dark",
       {100, 120, 90},
       BandMode::Documented,
       {},
       {"Pasmo jasu 3000 az 9000 zplostilo obrazek: 100.0 % pixelu lezi na jeho okraji. "
        "Zkuste jas z obrazku (--band auto)."}},
      {"bright",
       {20000, 20000, 20000},
       BandMode::Documented,
       {},
       {"Pasmo jasu 3000 az 9000 zplostilo obrazek: 100.0 % pixelu lezi na jeho okraji. "
        "Zkuste jas z obrazku (--band auto)."}},
      {"inside the band", {5000, 5000, 5000}, BandMode::Documented, {}, {}},
      {"custom band", {100, 120, 90}, BandMode::Custom, {10, 300, 2.2}, {}},
      {"custom band, flat",
       {100, 120, 90},
       BandMode::Custom,
       {200, 300, 2.2},
       {"Pasmo jasu 200 az 300 zplostilo obrazek: 100.0 % pixelu lezi na jeho okraji. "
        "Zkuste jas z obrazku (--band auto)."}},
      {"from the image", {100, 120, 90}, BandMode::FromImage, {}, {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> frames;
    for (int f = 0; f < 2; ++f) {
      std::vector<std::uint16_t> samples;
      for (int k = 0; k < 8 * 31; ++k)
        samples.insert(samples.end(), {c.pixel.R, c.pixel.G, c.pixel.B});
      frames.push_back(dir.File("f" + std::to_string(f) + ".tif"));
      WriteTiffFrame(frames.back(), 8, 31, {3, 16, false}, samples);
    }
    StackingOptions options;
    options.Mode = c.mode;
    options.Band = c.band;
    RecordingObserver observer;
    ScopedMessageCapture capture;
    ASSERT_EQ(StackingRun(frames, AverageOperation(), dir.Path(), observer, options),
              RunOutcome::Done)
        << c.label;
    EXPECT_TRUE(fs::exists(dir.Path() / "AverageResult.tif")) << c.label;
    EXPECT_EQ(capture.Messages(), c.messages) << c.label;
  }
}

TEST(FlatResult, ShareOfPinnedPixelsDecides) {
  // 31 rows of 20 pixels; the first pinnedRows rows lie below the band, the rest inside.
  for (int pinnedRows : {29, 30, 31}) {
    TempDir dir;
    std::vector<std::uint16_t> samples;
    for (int y = 0; y < 31; ++y)
      for (int x = 0; x < 20; ++x) {
        const std::uint16_t v = y < pinnedRows ? 100 : 6000;
        samples.insert(samples.end(), {v, v, v});
      }
    std::vector<std::string> frames{dir.File("a.tif"), dir.File("b.tif")};
    for (const auto& f : frames) WriteTiffFrame(f, 20, 31, {3, 16, false}, samples);
    RecordingObserver observer;
    ScopedMessageCapture capture;
    StackingSummary summary;
    ASSERT_EQ(StackingRun(frames, MedianOperation(), dir.Path(), observer, {}, summary),
              RunOutcome::Done);
    EXPECT_EQ(summary.Flat.Pinned, std::uint64_t(pinnedRows) * 20);
    EXPECT_EQ(summary.Flat.Total, 31u * 20u);
    // 29 of 31 rows is 93.5 %: not flat.
    EXPECT_EQ(capture.Messages().size(), pinnedRows >= 30 ? 1u : 0u) << pinnedRows;
  }
}

TEST(ResultOptions, RefusedBeforeAnythingIsRead) {
  struct Case {
    std::string label;
    const CombineOperation* op;
    BandMode mode;
    ToneBand band;
    bool map;
    std::string message;
  } cases[] = {
      {"narrow band",
       &AverageOperation(),
       BandMode::Custom,
       {100, 102, 2.2},
       false,
       "Pasmo jasu 100 az 102 je uzsi nez 3 jednotky."},
      {"reversed band",
       &AverageOperation(),
       BandMode::Custom,
       {500, 100, 2.2},
       false,
       "Pasmo jasu 500 az 100 neplati: musi platit 0 <= Low < High <= 65535."},
      {"gamma zero",
       &MedianOperation(),
       BandMode::FromImage,
       {3000, 9000, 0.0},
       false,
       "Gama 0 neplati: musi byt kladne cislo."},
      {"map of Average",
       &AverageOperation(),
       BandMode::Documented,
       {},
       true,
       "Mapu odmitnutych vzorku dava jen Sigma Clipping a Sigma Median Clipping, ne Average."},
      {"map of Median",
       &MedianOperation(),
       BandMode::Documented,
       {},
       true,
       "Mapu odmitnutych vzorku dava jen Sigma Clipping a Sigma Median Clipping, ne Median."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::mt19937 rng(1);
    const auto frames = WriteRandomSeries(dir.Path().string(), "f", 8, 4, 30, {3, 16, false}, rng);
    StackingOptions options;
    options.Mode = c.mode;
    options.Band = c.band;
    if (c.map) options.RejectionMapFile = dir.Path() / "out" / "map.fits";
    RecordingObserver observer;
    ScopedMessageCapture capture;
    EXPECT_EQ(StackingRun(frames, *c.op, dir.Path() / "out", observer, options),
              RunOutcome::Refused)
        << c.label;
    EXPECT_EQ(capture.Messages(), std::vector<std::string>{c.message}) << c.label;
    EXPECT_EQ(observer.Starts, 0) << c.label;
    EXPECT_FALSE(fs::exists(dir.Path() / "out")) << c.label;
  }
}

}  // namespace
}  // namespace framestack::test
