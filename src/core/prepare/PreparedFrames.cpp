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
  if (image.Channels != 1) return std::nullopt;
  if (options.ForcedPattern.empty()) return ParseBayerPattern(image.BayerPattern);
  return ParseBayerPattern(
      LoadedBayerPattern(options.ForcedPattern, 0, 0, "TOP-DOWN", image.Height, image.FlipRows));
}

// The description of the debayered frame: three 16-bit channels from a decoding step.
void DescribeAsColour(TImgRec& image, const BayerCell& cell) {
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
      if (image.CameraWhiteBalance[0] > 0) return image.CameraWhiteBalance;
      for (const auto& [name, kept] : options.KeptCameraBalances)
        if (name == image.FileName) return kept;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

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
    const std::size_t end = k < 2 ? text.find(':', at) : text.size();
    if (end == std::string::npos) return false;
    const std::string part = text.substr(at, end - at);
    char* stop = nullptr;
    m[std::size_t(k)] = std::strtod(part.c_str(), &stop);
    if (part.empty() || *stop != '\0' || !(m[std::size_t(k)] > 0) || !std::isfinite(m[std::size_t(k)])) return false;
    at = end + 1;
  }
  options.WhiteBalance = PrepareOptions::Balance::Given;
  options.Multipliers = m;
  return true;
}

void KeepCameraBalances(const std::vector<std::string>& originals,
                        const std::vector<std::string>& copies, PrepareOptions& options) {
  if (originals.size() != copies.size()) return;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    TImgRec described;
    if (DescribeImage(originals[i], described, false) && described.CameraWhiteBalance[0] > 0)
      options.KeptCameraBalances.emplace_back(copies[i], described.CameraWhiteBalance);
  }
}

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

void LoadPreparedFrame(const std::string& fileName, TImgRec& image, PixelBuffer& buffer,
                       int ConvertToBits, bool allocateBuffer, bool showMessages,
                       const PrepareOptions& options, WorkerPool* pool) {
  LoadAndTransformImage(fileName, image, buffer, ConvertToBits, allocateBuffer, showMessages);
  if (!image.Loaded || !options.Debayer || ConvertToBits != 16) return;
  const auto cell = PatternOf(image, options);
  if (!cell) return;
  const std::size_t pixels = std::size_t(image.Width) * std::size_t(image.Height);
  std::vector<std::uint16_t> mosaic(buffer.Words(), buffer.Words() + pixels);
  if (const auto balance = BalanceOf(image, options)) {
    for (int y = 0; y < image.Height; ++y)
      for (int x = 0; x < image.Width; ++x) {
        std::uint16_t& v = mosaic[std::size_t(y) * std::size_t(image.Width) + std::size_t(x)];
        v = RoundToSample(double(v) * (*balance)[std::size_t(cell->Colour(x, y))]);
      }
  }
  DescribeAsColour(image, *cell);
  if (buffer.Size() < pixels * 6) buffer.Allocate(pixels * 6);
  DebayerWords(mosaic.data(), image.Width, image.Height, *cell, *options.Debayer, buffer.Words(),
               pool);
  ComputeHistogramLevels(image, buffer);
}

bool DebayerPhysicalValues(const TImgRec& described, const PrepareOptions& options,
                           std::vector<float>& values, WorkerPool* pool) {
  // A frame described as colour names the pattern of its loaded mosaic.
  if (!options.Debayer || described.Channels != 3 || described.BayerPattern.empty()) return false;
  const auto cell = ParseBayerPattern(described.BayerPattern);
  const std::size_t pixels = std::size_t(described.Width) * std::size_t(described.Height);
  if (!cell || values.size() != pixels) return false;
  if (const auto balance = BalanceOf(described, options)) {
    const float m[3] = {float((*balance)[0]), float((*balance)[1]), float((*balance)[2])};
    for (int y = 0; y < described.Height; ++y) {
      float* row = values.data() + std::size_t(y) * std::size_t(described.Width);
      for (int x = 0; x < described.Width; ++x) row[x] *= m[int(cell->Colour(x, y))];
    }
  }
  std::vector<float> rgb(pixels * 3);
  DebayerFloat(values.data(), described.Width, described.Height, *cell, *options.Debayer,
               rgb.data(), pool);
  values = std::move(rgb);
  return true;
}

}  // namespace framestack
