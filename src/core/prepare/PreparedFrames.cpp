/*
 * Describes and loads frames, turning a one-channel mosaic into three interleaved channels when
 * the options name a debayering method and a pattern can be parsed. DescribeAsColour rewrites the
 * record, and both data paths depend on when that happens. The 16-bit path, DebayerLoadedFrame,
 * starts from a one-channel record and rewrites it itself. The float path, DebayerPhysicalValues,
 * needs a record already rewritten and takes the pattern from it. Both balance the mosaic before
 * interpolating it, and the float path also bridges missing samples and marks them missing again
 * afterwards.
 */
#include "core/prepare/PreparedFrames.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/Bayer.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

// A forced pattern names the file's first photosite, as a BAYERPAT card would: for a frame
// whose rows the loader turns over, the pattern it shows first follows from that.
std::optional<BayerCell> PatternOf(const TImgRec& image, const PrepareOptions& options) {
  // A record already rewritten as colour stops here, so a second DebayerLoadedFrame on the same
  // record does nothing.
  if (image.Channels != 1) return std::nullopt;
  if (options.ForcedPattern.empty()) return ParseBayerPattern(image.BayerPattern);
  return ParseBayerPattern(
      LoadedBayerPattern(options.ForcedPattern, 0, 0, "TOP-DOWN", image.Height, image.FlipRows));
}

// The description of the debayered frame: three 16-bit channels from a decoding step.
void DescribeAsColour(TImgRec& image, const BayerCell& cell) {
  // The pattern stays in the record although the frame now counts as colour: MosaicDebayeringOf
  // reads it back, and a three-channel record without one is taken as plain colour.
  image.BayerPattern = BayerPatternName(cell);
  image.Channels = 3;
  image.ColourPlanes = false;
  image.FileDataType = SampleKindText(SampleKind::Word);
  image.BytesPerPixel = 6;
  image.DataSize = ImageDataSize(image.Width, image.Height, image.BytesPerPixel);
  image.DataOffset = -1;
}

// The multipliers a frame's mosaic is balanced with; nothing when it is left as recorded.
std::optional<std::array<double, 3>> BalanceOf(const TImgRec& image, const PrepareOptions& options) {
  switch (options.WhiteBalance) {
    case PrepareOptions::Balance::None:
      return std::nullopt;
    case PrepareOptions::Balance::Given:
      return options.Multipliers;
    case PrepareOptions::Balance::Camera: {
      // The first multiplier alone tells whether the record holds a camera balance. Otherwise the
      // kept balances are searched by file name, and the first match wins.
      if (image.CameraWhiteBalance[0] > 0) return image.CameraWhiteBalance;
      for (const auto& [name, kept] : options.KeptCameraBalances)
        if (name == image.FileName) return kept;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The missing samples of a mosaic (in increasing order), each filled for the interpolation only
// by the mean of its present same-colour neighbours two photosites away: every method reads a
// window several photosites wide, over which one missing sample would spread. A pass fills the
// gaps next to present samples; a wide gap fills from its edge, kFillPasses passes (16
// photosites) deep, wider than any window, and the rest of it is 0, which no present pixel's
// colours read.
std::vector<std::size_t> FillGaps(std::vector<float>& values, int width, int height) {
  std::vector<std::size_t> gaps;
  // Infinite samples count as missing too, not only NaN.
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i])) gaps.push_back(i);
  if (gaps.empty()) return gaps;
  constexpr int kFillPasses = 8;
  static_assert(2 * kFillPasses == kGapFillReach, "each pass reads two photosites out");
  std::vector<std::size_t> open = gaps;
  std::vector<std::pair<std::size_t, float>> filled;
  for (int pass = 0; pass < kFillPasses && !open.empty(); ++pass) {
    filled.clear();
    std::vector<std::size_t> still;
    for (std::size_t i : open) {
      const int x = int(i % std::size_t(width)), y = int(i / std::size_t(width));
      double sum = 0.0;
      int n = 0;
      // Steps of two stay on the same colour of a 2 x 2 pattern. At the corner (0, 0) only (2, 0),
      // (0, 2) and (2, 2) lie inside; if they hold 10, 20 and NaN, the corner gets 15.
      for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2) {
          const int nx = x + dx, ny = y + dy;
          if ((dx == 0 && dy == 0) || nx < 0 || ny < 0 || nx >= width || ny >= height) continue;
          const std::size_t j = std::size_t(ny) * std::size_t(width) + std::size_t(nx);
          // Still open gaps hold NaN; those filled in earlier passes count as present.
          if (std::isfinite(values[j])) sum += double(values[j]), ++n;
        }
      if (n > 0) filled.emplace_back(i, float(sum / n));
      else still.push_back(i);
    }
    // Values are written only once the pass is over, so that a pass reads just what earlier passes
    // left. The result then doesn't depend on scan order, and each pass goes exactly two
    // photosites deeper.
    for (const auto& [i, v] : filled) values[i] = v;
    open.swap(still);
  }
  for (std::size_t i : open) values[i] = 0.0f;
  return gaps;
}

}  // namespace

// Takes "camera", "none" or three multipliers such as "2:1:1.5". The numbers are gathered in a
// local array, so options is unchanged when false is returned.
bool ParseWhiteBalance(const std::string& text, PrepareOptions& options) {
  if (text == "camera") {
    options.WhiteBalance = PrepareOptions::Balance::Camera;
    return true;
  }
  if (text == "none") {
    options.WhiteBalance = PrepareOptions::Balance::None;
    return true;
  }
  std::array<double, 3> m{};
  std::size_t at = 0;
  for (int k = 0; k < 3; ++k) {
    // The last part runs to the end of the text, so a fourth number, as in "1:1:1:1", leaves ":1"
    // unread and is refused.
    const std::size_t end = k < 2 ? text.find(':', at) : text.size();
    if (end == std::string::npos) return false;
    const std::string part = text.substr(at, end - at);
    char* stop = nullptr;
    m[std::size_t(k)] = std::strtod(part.c_str(), &stop);
    // An empty part needs its own test, because strtod stops at its terminator as if all had been
    // read. The negated comparison refuses NaN along with zero and negatives.
    if (part.empty() || *stop != '\0' || !(m[std::size_t(k)] > 0) || !std::isfinite(m[std::size_t(k)])) return false;
    at = end + 1;
  }
  options.WhiteBalance = PrepareOptions::Balance::Given;
  options.Multipliers = m;
  return true;
}

// Pairs the lists by index and keeps nothing when their lengths differ. Originals that can't be
// described or carry no camera balance are skipped silently. Entries are appended, so repeated
// calls accumulate.
void KeepCameraBalances(const std::vector<std::string>& originals,
                        const std::vector<std::string>& copies, PrepareOptions& options) {
  if (originals.size() != copies.size()) return;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    TImgRec described;
    if (DescribeImage(originals[i], described, false) && described.CameraWhiteBalance[0] > 0)
      options.KeptCameraBalances.emplace_back(copies[i], described.CameraWhiteBalance);
  }
}

// Expects the record as DescribeImage gives it; after DescribePreparedFrame has made it colour the
// answer is false.
bool IsDebayered(const TImgRec& described, const PrepareOptions& options) {
  return options.Debayer && PatternOf(described, options).has_value();
}

bool DescribePreparedFrame(const std::string& fileName, TImgRec& image, bool showMessages,
                           const PrepareOptions& options) {
  if (!DescribeImage(fileName, image, showMessages)) return false;
  if (options.Debayer)
    if (const auto cell = PatternOf(image, options)) DescribeAsColour(image, *cell);
  return image.Loaded;
}

// Only a conversion to 16 bits is debayered, since DebayerLoadedFrame reads the buffer as 16-bit
// words; at other depths a mosaic stays one channel.
void LoadPreparedFrame(const std::string& fileName, TImgRec& image, PixelBuffer& buffer,
                       int ConvertToBits, bool allocateBuffer, bool showMessages,
                       const PrepareOptions& options, WorkerPool* pool) {
  LoadAndTransformImage(fileName, image, buffer, ConvertToBits, allocateBuffer, showMessages);
  if (!image.Loaded || ConvertToBits != 16) return;
  DebayerLoadedFrame(image, buffer, options, pool);
}

void DebayerLoadedFrame(TImgRec& image, PixelBuffer& buffer, const PrepareOptions& options,
                        WorkerPool* pool) {
  if (!options.Debayer) return;
  const auto cell = PatternOf(image, options);
  if (!cell) return;
  const std::size_t pixels = std::size_t(image.Width) * std::size_t(image.Height);
  // The mosaic is copied out because the colour result is written into the same buffer, which may
  // also be reallocated first.
  std::vector<std::uint16_t> mosaic(buffer.Words(), buffer.Words() + pixels);
  if (const auto balance = BalanceOf(image, options)) {
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        std::uint16_t& v = mosaic[std::size_t(y) * std::size_t(image.Width) + std::size_t(x)];
        v = RoundToSample(double(v) * (*balance)[std::size_t(cell->Colour(x, y))]);
      }
  }
  DescribeAsColour(image, *cell);
  // Three 16-bit samples take 6 bytes a pixel: 10,000 pixels need 60,000 bytes where the mosaic
  // filled 20,000.
  if (buffer.Size() < pixels * 6) buffer.Allocate(pixels * 6);
  DebayerWords(mosaic.data(), image.Width, image.Height, *cell, *options.Debayer, buffer.Words(),
               pool);
  // The levels must be taken again, as the buffer now holds colour samples instead of the mosaic.
  ComputeHistogramLevels(image, buffer);
}

std::optional<MosaicDebayering> MosaicDebayeringOf(const TImgRec& described,
                                                   const PrepareOptions& options) {
  // A frame described as colour names the pattern of its loaded mosaic.
  if (!options.Debayer || described.Channels != 3 || described.BayerPattern.empty())
    return std::nullopt;
  const auto cell = ParseBayerPattern(described.BayerPattern);
  if (!cell) return std::nullopt;
  MosaicDebayering d;
  d.Cell = *cell;
  d.Method = *options.Debayer;
  if (const auto balance = BalanceOf(described, options)) {
    d.Balanced = true;
    for (int k = 0; k < 3; ++k) d.Multipliers[k] = float((*balance)[std::size_t(k)]);
  }
  return d;
}

// x0 and y0 place the block's first sample within the frame, which keeps the colours in phase:
// with x0 = 3, the first column is balanced as frame column 3. NaN samples stay NaN.
void BalanceMosaic(const MosaicDebayering& d, float* values, int x0, int y0, int columns,
                   int rows) {
  if (!d.Balanced) return;
  for (int y = 0; y < rows; ++y) {
    float* row = values + std::size_t(y) * std::size_t(columns);
    for (int x = 0; x < columns; ++x) row[x] *= d.Multipliers[int(d.Cell.Colour(x0 + x, y0 + y))];
  }
}

std::vector<std::size_t> FillMosaicGaps(std::vector<float>& values, int width, int height) {
  return FillGaps(values, width, height);
}

// Returns false with values untouched unless the record is a described mosaic and values holds one
// sample per pixel. On true, values has three times as many samples, and the caller must update
// its own channel count.
bool DebayerPhysicalValues(const TImgRec& described, const PrepareOptions& options,
                           std::vector<float>& values, WorkerPool* pool) {
  const std::optional<MosaicDebayering> d = MosaicDebayeringOf(described, options);
  const std::size_t pixels = std::size_t(described.Width) * std::size_t(described.Height);
  if (!d || values.size() != pixels) return false;
  BalanceMosaic(*d, values.data(), 0, 0, described.Width, described.Height);
  const std::vector<std::size_t> gaps = FillGaps(values, described.Width, described.Height);
  std::vector<float> rgb(pixels * 3);
  DebayerFloat(values.data(), described.Width, described.Height, d->Cell, d->Method, rgb.data(),
               pool);
  // The fills served the interpolation only, so each gap becomes NaN in all three channels: gap 5
  // clears samples 15, 16 and 17.
  for (std::size_t i : gaps) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = NAN;
  values = std::move(rgb);
  return true;
}

}  // namespace framestack
