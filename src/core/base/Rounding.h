#pragma once

#include <cmath>
#include <cstdint>

namespace framestack {

// Round to nearest, ties to even (2.5 -> 2, 3.5 -> 4), as every documented rounding is.
// rint rounds in the current mode, which this program never changes from the default
// round-to-nearest-even.
inline double RoundHalfEven(double value) { return std::rint(value); }

// Rounds and clamps into 0..65535; NaN gives 0.
inline std::uint16_t RoundToSample(double value) {
  if (!(value == value)) return 0;
  double r = RoundHalfEven(value);
  if (r <= 0.0) return 0;
  if (r >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(r);
}

}  // namespace framestack
