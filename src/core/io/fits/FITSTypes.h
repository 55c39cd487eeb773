// The one table of FITS sample types: BITPIX to the loader's sample kind (its text and width
// come from the sample conversion's own table).
#pragma once

#include <string>

#include "core/io/frame/SampleConversion.h"

namespace framestack {

// The sample kind a BITPIX stores; Unknown for any other value.
inline SampleKind FitsSampleKind(int bitpix) {
  switch (bitpix) {
    case 8:
      return SampleKind::Byte;
    case 16:
      return SampleKind::SmallInt;
    case 32:
      return SampleKind::Integer;
    case 64:
      return SampleKind::Comp;
    case -32:
      return SampleKind::Single;
    case -64:
      return SampleKind::Double;
    default:
      return SampleKind::Unknown;
  }
}

// The BITPIX of a FITS record's sample type text ("BYTE" ... "DOUBLE"); 0 for any other.
inline int FitsBitpix(const std::string& fileDataType) {
  for (int bitpix : {8, 16, 32, 64, -32, -64})
    if (SampleKindText(FitsSampleKind(bitpix)) == fileDataType) return bitpix;
  return 0;
}

}  // namespace framestack
