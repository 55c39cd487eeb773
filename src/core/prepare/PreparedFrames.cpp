#include "core/prepare/PreparedFrames.h"

#include <cstring>
#include <vector>

#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"
#include "core/io/frame/Bayer.h"
#include "core/io/frame/SampleConversion.h"

namespace framestack {
namespace {

std::optional<BayerCell> PatternOf(const TImgRec& image, const PrepareOptions& options) {
  if (image.Channels != 1) return std::nullopt;
  return ParseBayerPattern(options.ForcedPattern.empty() ? image.BayerPattern
                                                         : options.ForcedPattern);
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

}  // namespace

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
  DescribeAsColour(image, *cell);
  if (buffer.Size() < pixels * 6) buffer.Allocate(pixels * 6);
  DebayerWords(mosaic.data(), image.Width, image.Height, *cell, *options.Debayer, buffer.Words(),
               pool);
  ComputeHistogramLevels(image, buffer);
}

}  // namespace framestack
