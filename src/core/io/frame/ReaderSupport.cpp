/*
 * Helpers the format readers share: an overflow-checked byte count, neutral field values for
 * raster formats, and messages kept on the record until ShowRefusals takes them off.
 */
#include "core/io/frame/ReaderSupport.h"

#include <limits>

#include "core/base/Messages.h"

namespace framestack {

std::int64_t ImageDataSize(std::int64_t width, std::int64_t height, std::int64_t bytesPerPixel) {
  std::int64_t size = 0;
  if (__builtin_mul_overflow(width, height, &size) ||
      __builtin_mul_overflow(size, bytesPerPixel, &size)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return size;
}

void AddRefusal(TImgRec& image, std::string text) { image.Refusals.push_back(std::move(text)); }

void ShowRefusals(TImgRec& image) {
  // Moved out first, so a second call shows nothing.
  std::vector<std::string> refusals = std::move(image.Refusals);
  // A moved-from vector has no promised content.
  image.Refusals.clear();
  for (const std::string& text : refusals) ShowMessage(text);
}

void SetRasterNeutralFields(TImgRec& image) {
  image.ColourPlanes = false;
  image.FlipRows = false;
  image.BZero = 0.0;
  image.BScale = 1.0;
  image.DataMin = 1.0;
  image.DataMax = -1.0;
}

}  // namespace framestack
