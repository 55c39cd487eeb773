#include "core/io/frame/ReaderSupport.h"

#include <limits>

namespace framestack {

std::int64_t ImageDataSize(std::int64_t width, std::int64_t height, std::int64_t bytesPerPixel) {
  std::int64_t size = 0;
  if (__builtin_mul_overflow(width, height, &size) ||
      __builtin_mul_overflow(size, bytesPerPixel, &size)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return size;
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
