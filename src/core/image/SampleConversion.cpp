/*
 * Turns stored 8-bit and 16-bit samples into unsigned 16-bit ones. Each output depends on its own
 * input and the record alone, so a frame can be converted in pieces with the same result.
 * ConvertStoredSamples takes whatever is neither BYTE nor WORD as signed 16-bit, so
 * ConvertsSampleBySample has to be asked first.
 */
#include "core/image/SampleConversion.h"

#include <cstring>

#include "core/Rounding.h"
#include "core/image/SampleOps.h"

namespace framestack {

std::int32_t SignedSampleOffset(const TImgRec& image) {
  if (!image.HasBZero) return 32768;
  // Offsets beyond this saturate every sample anyway; the clamp keeps the cast defined.
  double offset = RoundHalfEven(image.BZero);
  // Written as a negation so that NaN, which fails every ordered comparison, also ends here
  // instead of reaching the cast.
  if (!(offset > -200000.0)) return -200000;
  if (offset > 200000.0) return 200000;
  return std::int32_t(offset);
}

bool ConvertsSampleBySample(const std::string& fileDataType) {
  return fileDataType == "BYTE" || fileDataType == "WORD" || fileDataType == "SMALLINT";
}

void ConvertStoredSamples(const TImgRec& image, const std::uint8_t* stored, std::size_t count,
                          std::uint16_t* out) {
  if (image.FileDataType == "BYTE") {
    // Widened without scaling: 200 stays 200.
    for (std::size_t i = 0; i < count; ++i) out[i] = stored[i];
    return;
  }
  const bool swap = image.SwapBytes;
  // The loops are split by byte order so that each one vectorises.
  if (image.FileDataType == "WORD") {
    if (swap) {
      for (std::size_t i = 0; i < count; ++i) out[i] = LoadWord(stored + 2 * i, true);
    } else {
      std::memcpy(out, stored, count * 2);
    }
    return;
  }
  const std::int32_t offset = SignedSampleOffset(image);
  if (swap) {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = OffsetSigned(std::int16_t(LoadWord(stored + 2 * i, true)), offset);
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = OffsetSigned(std::int16_t(LoadWord(stored + 2 * i, false)), offset);
    }
  }
}

}  // namespace framestack
