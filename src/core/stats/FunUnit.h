// Sample statistics over arrays of 16-bit samples, and the tone functions of one pixel.
#pragma once

#include <cstdint>

#include "core/base/Rounding.h"

namespace framestack {

double ArrayMean(const std::uint16_t* A, int n);
std::uint16_t SelectKth(int k, std::uint16_t* A, int n);
// Leaves A reordered, as SelectKth does.
std::uint16_t ArrayMedian(std::uint16_t* A, int n);
double DeviationAboutMedian(std::uint16_t* A, int n);
void DeleteSample(std::uint16_t* A, int i, int& N);

// Defined here so that the tone step of a run inlines them into its pixel loop.
inline void ScaleKeepingHue(std::uint16_t& R, std::uint16_t& G, std::uint16_t& B, double Target) {
  std::int32_t S = std::int32_t(R) + G + B;
  // Black has no channel ratios to keep and would divide by zero below, so it becomes grey.
  if (S == 0) {
    auto v = RoundToSample(Target);
    R = G = B = v;
    return;
  }
  if (Target == 0.0) {
    R = G = B = 0;
    return;
  }
  double T3 = 3.0 * Target;
  double f = T3 / double(S);
  double r = double(R) * f;
  double g = double(G) * f;
  double b = double(B) * f;
  double m = r;
  if (g > m) m = g;
  if (b > m) m = b;
  // The slack keeps a product that rounding pushed just past 65535 out of the branch below, where
  // a grey pixel's divisor would be about 0.
  if (m - 1e-7 <= 65535.0) {
    R = RoundToSample(r);
    G = RoundToSample(g);
    B = RoundToSample(b);
    return;
  }
  // Compresses the channels about a common offset: the largest lands on 65535 and the mean stays
  // Target. (200, 100, 0) at Target 40000 scales to (80000, 40000, 0), then k = 0.638375 gives
  // (65535, 40000, 14465).
  double k = (T3 - 196605.0) / ((r + g + b) - 3.0 * m);
  if (k == 0.0) {
    R = G = B = 65535;
    return;
  }
  double o = (65535.0 - k * m) / k;
  R = RoundToSample(k * (r + o));
  G = RoundToSample(k * (g + o));
  B = RoundToSample(k * (b + o));
}

// Moves outliers one unit inside the band, so GammaStretch gets no negative x; a mean equal to an
// edge stays.
inline void FitBrightnessRange(std::uint16_t& R, std::uint16_t& G, std::uint16_t& B,
                               std::uint16_t Low, std::uint16_t High) {
  double mean = double(std::int32_t(R) + G + B) / 3.0;
  if (mean < Low) {
    ScaleKeepingHue(R, G, B, double(Low) + 1.0);
  } else if (mean > High) {
    ScaleKeepingHue(R, G, B, double(High) - 1.0);
  }
}

void GammaStretch(std::uint16_t& R, std::uint16_t& G, std::uint16_t& B, double Gamma,
                  std::uint16_t Low, std::uint16_t High);

}  // namespace framestack
