/*
 * Divides an image in three steps, each working on the result of the one before: rows into strips,
 * a strip into pixel batches, and a batch into byte ranges of a frame's file. Both batch planners
 * cut through EvenParts, so their batches come out nearly equal instead of leaving a small
 * remainder. Nothing here keeps state or opens a file; a plan depends on the arguments alone, and
 * an empty strip or batch gives an empty plan.
 */
#include "core/combine/read/StripPlan.h"

#include <algorithm>

#include "core/base/Rounding.h"

namespace framestack {

std::vector<StripSpan> PlanStrips(std::int32_t height, std::int32_t stripHeight) {
  std::vector<StripSpan> strips;
  if (height <= 0 || stripHeight <= 0) return strips;
  // Height 70 with strips of 30 gives {0, 30}, {30, 30} and {60, 10}.
  for (std::int32_t row = 0; row < height; row += stripHeight)
    strips.push_back({row, std::min(stripHeight, height - row)});
  return strips;
}

int GaugeAfterStrip(std::size_t stripIndex, std::int32_t stripHeight, std::int32_t height) {
  // Height must not be zero. For height 70 and strips of 30, strip 2 gives 60 / 70 * 100 = 85.7,
  // so 86: the gauge stays below 100 even after the last strip.
  double share = double(stripHeight) * double(stripIndex) / double(height) * 100.0;
  return int(RoundHalfEven(share));
}

std::int64_t BatchPixelLimit(std::size_t frames, std::int64_t sampleBudget) {
  // Three samples a pixel are counted even for a grey series, and no frames count as one, which
  // keeps the divisor above zero. Ten frames and a budget of 3000 samples give 3000 / 30 = 100
  // pixels.
  std::int64_t perPixel = 3 * std::int64_t(std::max<std::size_t>(frames, 1));
  return std::max<std::int64_t>(1, sampleBudget / perPixel);
}

namespace {
// Cuts total into the fewest parts of at most limit, sizes differing by at most one.
std::vector<std::int32_t> EvenParts(std::int32_t total, std::int64_t limit) {
  // Rounded up, so limit must be at least 1. Total 10 with limit 4 gives 3 parts; 10 / 3 leaves a
  // remainder of 1, which goes to the first part: 4, 3, 3.
  std::int64_t parts = (total + limit - 1) / limit;
  std::vector<std::int32_t> sizes;
  for (std::int64_t k = 0; k < parts; ++k)
    sizes.push_back(std::int32_t(total / parts + (k < total % parts ? 1 : 0)));
  return sizes;
}
}  // namespace

std::vector<PixelBatch> PlanBatches(const StripSpan& strip, std::int32_t width,
                                    std::int64_t maxPixels) {
  std::vector<PixelBatch> batches;
  if (strip.Rows <= 0 || width <= 0) return batches;
  maxPixels = std::max<std::int64_t>(maxPixels, 1);
  // Zero when a single row holds more than maxPixels, which leads to the column cut below.
  std::int64_t rowsPerBatch = maxPixels / width;
  if (rowsPerBatch >= 1) {
    std::int32_t row = strip.FirstRow;
    for (std::int32_t rows : EvenParts(strip.Rows, rowsPerBatch)) {
      batches.push_back({row, rows, 0, width});
      row += rows;
    }
    return batches;
  }
  // Cut once and used for each row, so batches of different rows share the same column ranges.
  std::vector<std::int32_t> pieces = EvenParts(width, maxPixels);
  for (std::int32_t r = 0; r < strip.Rows; ++r) {
    std::int32_t column = 0;
    for (std::int32_t columns : pieces) {
      batches.push_back({strip.FirstRow + r, 1, column, columns});
      column += columns;
    }
  }
  return batches;
}

std::vector<PixelBatch> PlanTallBatches(const StripSpan& strip, std::int32_t width,
                                        std::int64_t maxPixels, std::int32_t fewestColumns) {
  std::vector<PixelBatch> batches;
  if (strip.Rows <= 0 || width <= 0) return batches;
  // 3000 pixels over 30 rows allow 100 columns, and a width of 250 is then cut into 84, 83 and 83.
  // When fewestColumns is above that quotient it wins, and a batch may exceed maxPixels.
  const std::int64_t columns =
      std::clamp<std::int64_t>(maxPixels / strip.Rows, std::max(fewestColumns, 1), width);
  std::int32_t column = 0;
  for (std::int32_t n : EvenParts(width, columns)) {
    batches.push_back({strip.FirstRow, strip.Rows, column, n});
    column += n;
  }
  return batches;
}

std::int64_t StoredLayout::DataBytes() const {
  // Width is widened first so that the whole product is computed in 64 bits.
  return std::int64_t(Width) * Height * Channels * SampleBytes;
}

std::vector<BlockRead> PlanBlockReads(const StoredLayout& layout, const PixelBatch& batch,
                                      std::int64_t maxReadBytes) {
  std::vector<BlockRead> reads;
  if (batch.Rows <= 0 || batch.Columns <= 0) return reads;
  const bool planes = layout.ColourPlanes && layout.Channels == 3;
  const std::int64_t pixelBytes = std::int64_t(layout.SampleBytes) * (planes ? 1 : layout.Channels);
  const std::int64_t rowBytes = pixelBytes * layout.Width;
  const std::int64_t planeBytes = rowBytes * layout.Height;
  const bool wholeRows = batch.FirstColumn == 0 && batch.Columns == layout.Width;
  // Room for at least one pixel, so a read never splits a pixel's samples.
  maxReadBytes = std::max(maxReadBytes, pixelBytes);

  // Stored rows of the batch in file order, and the image row of the first of them.
  const std::int32_t firstStored =
      layout.FlipRows ? layout.Height - batch.FirstRow - batch.Rows : batch.FirstRow;
  // With 100 rows stored bottom first, a batch of image rows 10 to 14 starts at stored row 100 -
  // 10 - 5 = 85. That is image row 99 - 85 = 14, and a step of -1 leads on to row 10.
  const std::int32_t step = layout.FlipRows ? -1 : 1;
  auto imageRowOf = [&](std::int32_t stored) {
    return layout.FlipRows ? layout.Height - 1 - stored : stored;
  };

  // Runs over planes 0 to 2, or just once with plane -1 when the channels are interleaved.
  for (std::int32_t plane = planes ? 0 : -1; plane < (planes ? 3 : 0); ++plane) {
    const std::int64_t base = layout.DataOffset + (planes ? plane * planeBytes : 0);
    // Rows can be merged only when the batch spans the full width, since otherwise bytes outside
    // the batch lie between them.
    if (wholeRows && rowBytes <= maxReadBytes) {
      const std::int64_t rowsPerRead = std::max<std::int64_t>(1, maxReadBytes / rowBytes);
      for (std::int32_t s = firstStored; s < firstStored + batch.Rows;) {
        std::int32_t rows =
            std::int32_t(std::min<std::int64_t>(rowsPerRead, firstStored + batch.Rows - s));
        reads.push_back({base + std::int64_t(s) * rowBytes, rows * rowBytes, plane, imageRowOf(s),
                         step, rows, 0, layout.Width});
        s += rows;
      }
      continue;
    }
    // A read stays within one row here. With 6-byte pixels and a limit of 24 bytes, 10 columns are
    // read as 4, 4 and 2.
    const std::int64_t columnsPerRead = std::max<std::int64_t>(1, maxReadBytes / pixelBytes);
    for (std::int32_t s = firstStored; s < firstStored + batch.Rows; ++s) {
      for (std::int32_t c = batch.FirstColumn; c < batch.FirstColumn + batch.Columns;) {
        std::int32_t columns = std::int32_t(
            std::min<std::int64_t>(columnsPerRead, batch.FirstColumn + batch.Columns - c));
        reads.push_back({base + std::int64_t(s) * rowBytes + c * pixelBytes, columns * pixelBytes,
                         plane, imageRowOf(s), step, 1, c, columns});
        c += columns;
      }
    }
  }
  return reads;
}

}  // namespace framestack
