// The one place where stored samples become working 16-bit samples: byte order, signed
// offsets, widening and the 32-bit types. Used by the loader and by the strip reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image/MyGlobal.h"

namespace framestack {

// Offset added to signed 16-bit samples: BZero rounded half to even when HasBZero, else 32768.
std::int32_t SignedSampleOffset(const TImgRec& image);

// True for the stored types that convert sample by sample without a look at the whole frame
// ("BYTE", "WORD", "SMALLINT"): these can be read and converted a strip at a time.
bool ConvertsSampleBySample(const std::string& fileDataType);

// Converts count stored samples of image.FileDataType ("BYTE", "WORD" or "SMALLINT") at
// stored into 16-bit working samples at out (stored and out must not overlap).
void ConvertStoredSamples(const TImgRec& image, const std::uint8_t* stored, std::size_t count,
                          std::uint16_t* out);

}  // namespace framestack
