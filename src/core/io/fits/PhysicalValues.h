// The values a FITS frame means, as its header says (BZERO + BSCALE x stored, floats as
// stored, no instrument offset), summarised for a person to compare with the loaded samples.
#pragma once

#include <cstdint>
#include <optional>

#include "core/io/frame/MyGlobal.h"

namespace framestack {

struct ValueSummary {
  double Min = 0.0;
  double Median = 0.0;  // of an even count, the mean of the two middle values
  double Max = 0.0;
  std::int64_t Samples = 0;  // counted: BLANK and NaN samples are not
};

// Over every sample of every channel of the image the loader described (image, a FITS record:
// its file and HDU). None when the file cannot be read or holds no defined sample.
std::optional<ValueSummary> SummarisePhysicalValues(const TImgRec& image);

}  // namespace framestack
