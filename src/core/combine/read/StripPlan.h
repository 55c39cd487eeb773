// Pure planning of a combine run: strips of rows, batches of pixels within a strip that keep
// the per-frame slabs inside a fixed memory budget, and the block reads that fetch one
// batch of one frame from its file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace framestack {

struct StripSpan {
  std::int32_t FirstRow = 0;
  std::int32_t Rows = 0;
  friend bool operator==(const StripSpan&, const StripSpan&) = default;
};

// Strips of stripHeight rows from the top; the last one is shorter when height is not a
// multiple, so that every row is combined.
std::vector<StripSpan> PlanStrips(std::int32_t height, std::int32_t stripHeight);

// The gauge after strip i (counted from 0): Round(30 * i / H * 100) in floating point, the
// share of rows above the strip just finished.
int GaugeAfterStrip(std::size_t stripIndex, std::int32_t stripHeight, std::int32_t height);

// A rectangle of a strip whose pixels are read from every frame and reduced together.
struct PixelBatch {
  std::int32_t FirstRow = 0;
  std::int32_t Rows = 0;
  std::int32_t FirstColumn = 0;
  std::int32_t Columns = 0;
  std::int64_t Pixels() const { return std::int64_t(Rows) * Columns; }
  friend bool operator==(const PixelBatch&, const PixelBatch&) = default;
};

// Most pixels a batch may hold so that frames x pixels x 3 samples stay within sampleBudget
// (at least one pixel).
std::int64_t BatchPixelLimit(std::size_t frames, std::int64_t sampleBudget);

// Splits a strip into batches of at most maxPixels pixels, as evenly as possible: groups of
// whole rows when a row fits, otherwise each row cut into column ranges.
std::vector<PixelBatch> PlanBatches(const StripSpan& strip, std::int32_t width,
                                    std::int64_t maxPixels);

// Splits a strip into batches of all its rows and column ranges as even as possible, at most
// maxPixels pixels each but at least fewestColumns wide (unless the strip is narrower): for
// frames whose batches read a margin around them.
std::vector<PixelBatch> PlanTallBatches(const StripSpan& strip, std::int32_t width,
                                        std::int64_t maxPixels, std::int32_t fewestColumns);

// Where a frame's samples are stored in its file.
struct StoredLayout {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Channels = 0;     // 1 or 3
  std::int32_t SampleBytes = 0;  // 1 or 2
  bool ColourPlanes = false;     // three whole planes, R, G, B, one after another
  bool FlipRows = false;         // rows stored bottom row first
  std::int64_t DataOffset = 0;
  std::int64_t DataBytes() const;
};

// One block read: Rows stored rows (consecutive in the file) of Columns pixels from
// FirstColumn. The first of them is image row ImageRow, each next one ImageRow + RowStep.
struct BlockRead {
  std::int64_t Offset = 0;
  std::int64_t Bytes = 0;
  std::int32_t Plane = -1;  // -1: all channels interleaved; 0..2: the plane of that channel
  std::int32_t ImageRow = 0;
  std::int32_t RowStep = 1;
  std::int32_t Rows = 0;
  std::int32_t FirstColumn = 0;
  std::int32_t Columns = 0;
  friend bool operator==(const BlockRead&, const BlockRead&) = default;
};

// The reads that fetch batch from a file of the given layout, none longer than maxReadBytes
// unless a single pixel is longer. Whole-width rows are merged into one read where they fit.
std::vector<BlockRead> PlanBlockReads(const StoredLayout& layout, const PixelBatch& batch,
                                      std::int64_t maxReadBytes);

}  // namespace framestack
