#pragma once

#include <cmath>
#include <cstdint>

namespace framestack {

// Round to nearest, ties to even (2.5 -> 2, 3.5 -> 4), as every documented rounding is.
inline double RoundHalfEven(double value) {
  double r = std::floor(value);
  double diff = value - r;
  if (diff > 0.5) return r + 1.0;
  if (diff < 0.5) return r;
  return std::fmod(r, 2.0) == 0.0 ? r : r + 1.0;
}

// Rounds and clamps into 0..65535; NaN gives 0.
inline std::uint16_t RoundToSample(double value) {
  if (!(value == value)) return 0;
  double r = RoundHalfEven(value);
  if (r <= 0.0) return 0;
  if (r >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(r);
}

}  // namespace framestack
