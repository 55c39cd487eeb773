/*
 * Computes the mean, median and spread of a sample array and tones one pixel along a power curve.
 * The spread is taken about the median, which comes from a selection that reorders the caller's
 * array. The statistics need n of at least 1.
 */
#include "core/stats/FunUnit.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/base/Rounding.h"

namespace framestack {

double ArrayMean(const std::uint16_t* A, int n) {
  std::int64_t sum = 0;
  for (int i = 0; i < n; ++i) sum += A[i];
  return double(sum) / double(n);
}

// Quickselect with the Lomuto partition, pivot taken at position k.
std::uint16_t SelectKth(int k, std::uint16_t* A, int n) {
  int left = 0;
  int right = n - 1;
  while (left < right) {
    // The k-th smallest sample stays within left..right, so each round can pivot on whatever now
    // sits at k.
    std::uint16_t pivot = A[k];
    std::swap(A[k], A[right]);
    int store = left;
    for (int i = left; i < right; ++i) {
      if (A[i] < pivot) {
        std::swap(A[i], A[store]);
        ++store;
      }
    }
    std::swap(A[right], A[store]);
    if (store == k) break;
    if (store < k) {
      left = store + 1;
    } else {
      right = store - 1;
    }
  }
  return A[k];
}

std::uint16_t ArrayMedian(std::uint16_t* A, int n) {
  int h = n / 2;
  if (n % 2 == 1) return SelectKth(h, A, n);
  // Even count: the mean of the two middle ranks, 2 and 1 for four samples.
  std::int32_t a = SelectKth(h, A, n);
  std::int32_t b = SelectKth(h - 1, A, n);
  return RoundToSample(double(a + b) / 2.0);
}

double DeviationAboutMedian(std::uint16_t* A, int n) {
  std::uint16_t m = ArrayMedian(A, n);
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    double d = double(A[i]) - double(m);
    sum = sum + d * d;
  }
  return std::sqrt(sum / double(n));
}

void DeleteSample(std::uint16_t* A, int i, int& N) {
  if (i > N - 1) return;
  if (i == N - 1) {
    N = N - 1;
    return;
  }
  // Closes the gap by shifting, so the remaining samples keep their order.
  for (int j = i; j <= N - 2; ++j) A[j] = A[j + 1];
  N = N - 1;
}

void GammaStretch(std::uint16_t& R, std::uint16_t& G, std::uint16_t& B, double Gamma,
                  std::uint16_t Low, std::uint16_t High) {
  double e = 1.0 / Gamma;
  double mean = double(std::int32_t(R) + G + B) / 3.0;
  // A mean below Low would make x negative and pow NaN for a fractional exponent, so
  // FitBrightnessRange goes first. Low 3000, High 9000, Gamma 2: mean 4500 gives x 0.25, p 0.5.
  double x = (mean - double(Low)) / double(std::int32_t(High) - std::int32_t(Low));
  double p = std::pow(x, e);
  ScaleKeepingHue(R, G, B, p * 65535.0);
}

}  // namespace framestack
