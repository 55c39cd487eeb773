// A resampled value from the definition, in double, for the tests of the float resampler.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "core/align/Align.h"

namespace framestack::test {

// Lanczos-3 and bilinear of one sample in double from the definition: Lanczos weights for the
// fraction in steps of 1/1024 px normalised to 1, indices clamped to the frame, clamped to the
// four nearest pixels' range.
inline double LiteralSample(const std::vector<float>& frame, int fw, int fh, int channels, int c,
                     double u, double v, Interpolation interp) {
  auto at = [&](int x, int y) {
    return double(frame[(std::size_t(std::clamp(y, 0, fh - 1)) * fw + std::clamp(x, 0, fw - 1)) *
                            channels + c]);
  };
  const int ix = int(std::floor(u)), iy = int(std::floor(v));
  if (interp == Interpolation::Bilinear) {
    const double ax = u - ix, ay = v - iy;
    return (at(ix, iy) * (1 - ax) + at(ix + 1, iy) * ax) * (1 - ay) +
           (at(ix, iy + 1) * (1 - ax) + at(ix + 1, iy + 1) * ax) * ay;
  }
  auto weights = [](int q) {
    std::array<double, 6> d{};
    double sum = 0;
    for (int k = -2; k <= 3; ++k) {
      const double t = q / 1024.0 - k, pt = std::numbers::pi * t;
      d[k + 2] = t == 0 ? 1.0
                 : std::abs(t) >= 3.0 ? 0.0
                                      : 3.0 * std::sin(pt) * std::sin(pt / 3.0) / (pt * pt);
      sum += d[k + 2];
    }
    for (double& x : d) x /= sum;
    return d;
  };
  const auto wx = weights(int((u - ix) * 1024 + 0.5)), wy = weights(int((v - iy) * 1024 + 0.5));
  double sum = 0;
  for (int j = 0; j < 6; ++j)
    for (int i = 0; i < 6; ++i) sum += wy[j] * wx[i] * at(ix - 2 + i, iy - 2 + j);
  const double n[4] = {at(ix, iy), at(ix + 1, iy), at(ix, iy + 1), at(ix + 1, iy + 1)};
  return std::clamp(sum, *std::min_element(n, n + 4), *std::max_element(n, n + 4));
}

}  // namespace framestack::test
