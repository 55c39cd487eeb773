/*
 * Computes the Lanczos-3 weights once in double precision and keeps them as floats; the padded
 * rows are copied from that same table, so both layouts hold identical values.
 */
#include "core/align/LanczosWeights.h"

#include <cmath>
#include <numbers>

namespace framestack {

LanczosTable::LanczosTable() : weights(kSteps + 1) {
  for (int q = 0; q <= kSteps; ++q) {
    const double f = double(q) / kSteps;
    std::array<double, 6> w{};
    double sum = 0;
    for (int k = -2; k <= 3; ++k) {
      const double t = f - k;  // distance of tap ix + k from the position
      double v;
      // At t = 0 the formula below would divide zero by zero.
      if (t == 0.0) {
        v = 1.0;
      } else if (std::abs(t) >= 3.0) {
        v = 0.0;
      } else {
        const double pt = std::numbers::pi * t;
        v = 3.0 * std::sin(pt) * std::sin(pt / 3.0) / (pt * pt);
      }
      w[k + 2] = v;
      sum += v;
    }
    // Six sampled kernel values rarely sum to exactly 1; dividing keeps a flat area at its level.
    for (int k = 0; k < 6; ++k) weights[q][k] = float(w[k] / sum);
  }
  // On a pixel centre the kernel is exactly the pixel itself.
  weights[0] = {0, 0, 1, 0, 0, 0};
  // Rounding reaches this row: offset 0.9996 gives int(1023.59 + 0.5) = 1024, meaning pixel ix +
  // 1, index 3.
  weights[kSteps] = {0, 0, 0, 1, 0, 0};
}

const LanczosTable& Lanczos() {
  static const LanczosTable table;
  return table;
}

const std::vector<float>& PaddedLanczosWeights() {
  static const std::vector<float> padded = [] {
    std::vector<float> rows(std::size_t(LanczosTable::kSteps + 1) * 8, 0.0f);
    for (int q = 0; q <= LanczosTable::kSteps; ++q)
      for (int k = 0; k < 6; ++k) rows[std::size_t(q) * 8 + k] = Lanczos().weights[q][k];
    return rows;
  }();
  return padded;
}

bool ProcessorHasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace framestack
