#include "core/combine/reduce/FloatKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/combine/reduce/Reducers.h"

namespace framestack {
namespace {

// Small series are sorted by insertion: no call and few mispredictions for a few dozen.
void SortSamples(float* a, int n) {
  if (n > 32) {
    std::sort(a, a + n);
    return;
  }
  for (int i = 1; i < n; ++i) {
    const float x = a[i];
    int j = i - 1;
    while (j >= 0 && a[j] > x) {
      a[j + 1] = a[j];
      --j;
    }
    a[j + 1] = x;
  }
}

double SumOf(const float* a, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += double(a[i]);
  return sum;
}

float MeanOf(const float* a, int n) {
  return float(SumOf(a, n) / double(n));
}

// The median of sorted samples as a double: the middle one, or the mean of the middle two.
double SortedMedian(const float* a, int n) {
  const int h = n / 2;
  if (n % 2 == 1) return double(a[h]);
  return (double(a[h - 1]) + double(a[h])) / 2;
}

double Deviation(const float* a, int n, double m) {
  double squares = 0;
  for (int i = 0; i < n; ++i) {
    const double d = double(a[i]) - m;
    squares += d * d;
  }
  return std::sqrt(squares / double(n));
}

float SigmaClip(const float* samples, int n, std::uint16_t& rejected) {
  int lo = 0, hi = n;
  for (int pass = 0; pass < ClippingPasses; ++pass) {
    const int count = hi - lo;
    const double m = SortedMedian(samples + lo, count);
    const double dev = Deviation(samples + lo, count, m);
    const double upper = m + UpperBandFactor * dev;
    const double lower = m - LowerBandFactor * dev;
    int newLo = lo, newHi = hi;
    while (newLo < newHi && double(samples[newLo]) < lower) ++newLo;
    while (newHi > newLo && double(samples[newHi - 1]) > upper) --newHi;
    if (newLo == lo && newHi == hi) break;
    lo = newLo;
    hi = newHi;
  }
  rejected = std::uint16_t(std::min(n - (hi - lo), 65535));
  return MeanOf(samples + lo, hi - lo);
}

float SigmaMedianClip(float* samples, int n, std::uint16_t& rejected) {
  int replaced = 0;
  for (int pass = 0; pass < ClippingPasses; ++pass) {
    const double m = SortedMedian(samples, n);
    const double dev = Deviation(samples, n, m);
    const double upper = m + UpperBandFactor * dev;
    const double lower = m - LowerBandFactor * dev;
    // The median of floats may lie between two of them; as a sample it is the float nearest.
    const float median = float(m);
    int outside = 0;
    for (int i = 0; i < n; ++i) {
      const double v = double(samples[i]);
      if (v < lower || v > upper) {
        samples[i] = median;
        ++outside;
      }
    }
    if (outside == 0) break;
    replaced += outside;
    SortSamples(samples, n);
  }
  rejected = std::uint16_t(std::min(replaced, 65535));
  return MeanOf(samples, n);
}

}  // namespace

FloatSlabReducer::FloatSlabReducer(ReduceMethod method, int frames)
    : method_(method), frames_(frames), samples_(std::size_t(std::max(frames, 1))) {}

float FloatSlabReducer::ReducePresent(float* samples, int n, std::uint16_t& rejected) const {
  rejected = 0;
  if (n <= 0) return std::numeric_limits<float>::quiet_NaN();
  if (method_ == ReduceMethod::Average) return MeanOf(samples, n);
  const bool clips =
      method_ == ReduceMethod::SigmaClipping || method_ == ReduceMethod::SigmaMedianClipping;
  if (clips && n < 3) return MeanOf(samples, n);
  SortSamples(samples, n);
  switch (method_) {
    case ReduceMethod::Median:
      return float(SortedMedian(samples, n));
    case ReduceMethod::SigmaClipping:
      return SigmaClip(samples, n, rejected);
    case ReduceMethod::SigmaMedianClipping:
      return SigmaMedianClip(samples, n, rejected);
    case ReduceMethod::Average:
      break;
  }
  return MeanOf(samples, n);
}

std::int64_t FloatSlabReducer::Reduce(const float* slab, std::size_t stride, std::size_t positions,
                                      float* out, std::uint16_t* rejected) {
  std::int64_t empty = 0;
  float* samples = samples_.data();
  for (std::size_t i = 0; i < positions; ++i) {
    int n = 0;
    for (int f = 0; f < frames_; ++f) {
      const float v = slab[std::size_t(f) * stride + i];
      samples[n] = v;
      n += std::isnan(v) ? 0 : 1;
    }
    std::uint16_t clipped = 0;
    out[i] = ReducePresent(samples, n, clipped);
    if (rejected) rejected[i] = clipped;
    empty += n == 0 ? 1 : 0;
  }
  return empty;
}

}  // namespace framestack
