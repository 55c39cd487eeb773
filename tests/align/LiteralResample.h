// A resampled value from the definition, in double, and one Lanczos-3 value in float in the
// definition's order of operations, for the tests of the float resampler.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <cstddef>
#include <numbers>
#include <vector>

#include "core/align/Align.h"
#include "core/align/LanczosWeights.h"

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

// Lanczos-3 of one sample in float as the definition orders the operations, so the bits are
// the resampler's: away from the edges each row's taps as (w0 t0 + w1 t1) + (w2 t2 + w3 t3) +
// (w4 t4 + w5 t5) and the rows ((h0 + h1) + (h2 + h3)) + (h4 + h5) weighted the same way, the
// range of the four nearest pixels a, b (row iy), c, d (row iy + 1) taken as lo = min(min(a, b),
// min(c, d)) and hi = max(max(a, b), max(c, d)) with a < b comparisons; near the edges the
// taps one after the other, indices clamped to the frame. sum < lo gives lo, hi < sum gives hi.
// A result that is not finite is the nearest pixel's value. Off the frame: NaN.
inline float LiteralLanczosFloat(const std::vector<float>& frame, int fw, int fh, int channels,
                                 int c, double u, double v) {
  if (!(u >= -0.5 && v >= -0.5 && u < fw - 0.5 && v < fh - 0.5))
    return std::numeric_limits<float>::quiet_NaN();
  auto at = [&](int x, int y) {
    return frame[(std::size_t(std::clamp(y, 0, fh - 1)) * fw + std::clamp(x, 0, fw - 1)) *
                     channels + c];
  };
  const int ix = int(std::floor(u)), iy = int(std::floor(v));
  const auto& wx = Lanczos().weights[int((u - ix) * 1024 + 0.5)];
  const auto& wy = Lanczos().weights[int((v - iy) * 1024 + 0.5)];
  const float a = at(ix, iy), b = at(ix + 1, iy), cc = at(ix, iy + 1), d = at(ix + 1, iy + 1);
  float sum, lo, hi;
  if (ix >= 2 && iy >= 2 && ix + 3 < fw && iy + 3 < fh) {
    float h[6];
    for (int j = 0; j < 6; ++j) {
      auto t = [&](int i) { return at(ix - 2 + i, iy - 2 + j); };
      h[j] = (wx[0] * t(0) + wx[1] * t(1)) + (wx[2] * t(2) + wx[3] * t(3)) +
             (wx[4] * t(4) + wx[5] * t(5));
    }
    sum = ((wy[0] * h[0] + wy[1] * h[1]) + (wy[2] * h[2] + wy[3] * h[3])) +
          (wy[4] * h[4] + wy[5] * h[5]);
    const float ab = a < b ? a : b, cd = cc < d ? cc : d;
    const float AB = a < b ? b : a, CD = cc < d ? d : cc;
    lo = ab < cd ? ab : cd;
    hi = AB < CD ? CD : AB;
  } else {
    sum = 0.0f;
    for (int j = 0; j < 6; ++j) {
      float h = wx[0] * at(ix - 2, iy - 2 + j);
      for (int i = 1; i < 6; ++i) h += wx[i] * at(ix - 2 + i, iy - 2 + j);
      sum += wy[j] * h;
    }
    lo = std::min({a, b, cc, d});
    hi = std::max({a, b, cc, d});
  }
  const float r = sum < lo ? lo : (hi < sum ? hi : sum);
  if (std::abs(r) <= std::numeric_limits<float>::max()) return r;
  return at(int(std::floor(u + 0.5)), int(std::floor(v + 0.5)));
}

}  // namespace framestack::test
