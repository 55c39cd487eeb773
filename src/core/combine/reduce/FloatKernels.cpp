#include "core/combine/reduce/FloatKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/combine/reduce/Reducers.h"
#include "core/combine/reduce/SlabKernels.h"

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

constexpr int kLanes = 32;
using FloatLanes = float __attribute__((vector_size(32)));
constexpr std::size_t kVectorLanes = sizeof(FloatLanes) / sizeof(float);

// Sorts every lane of a block (frames rows of kLanes) by the network: a vector min and max a
// step, no branch on the data. Only for blocks without NaN.
[[gnu::target_clones("avx2", "default")]] void SortFloatLanes(float* v,
                                                              const std::pair<int, int>* network,
                                                              std::size_t steps) {
  for (std::size_t k = 0; k < steps; ++k) {
    float* a = v + std::size_t(network[k].first) * kLanes;
    float* b = v + std::size_t(network[k].second) * kLanes;
    for (std::size_t part = 0; part < kLanes; part += kVectorLanes) {
      FloatLanes x, y;
      std::memcpy(&x, a + part, sizeof x);
      std::memcpy(&y, b + part, sizeof y);
      const FloatLanes low = x < y ? x : y;
      const FloatLanes high = x < y ? y : x;
      std::memcpy(a + part, &low, sizeof low);
      std::memcpy(b + part, &high, sizeof high);
    }
  }
}

}  // namespace

FloatSlabReducer::FloatSlabReducer(ReduceMethod method, int frames)
    : method_(method), frames_(frames), samples_(std::size_t(std::max(frames, 1))) {
  if (method != ReduceMethod::Average && frames >= 2) {
    network_ = SortingNetwork(frames);
    block_.resize(std::size_t(frames) * kLanes);
  }
}

float FloatSlabReducer::ReducePresent(float* samples, int n, std::uint16_t& rejected) const {
  rejected = 0;
  if (n <= 0) return std::numeric_limits<float>::quiet_NaN();
  if (method_ == ReduceMethod::Average) return MeanOf(samples, n);
  const bool clips =
      method_ == ReduceMethod::SigmaClipping || method_ == ReduceMethod::SigmaMedianClipping;
  if (clips && n < 3) return MeanOf(samples, n);
  SortSamples(samples, n);
  return ReduceSorted(samples, n, rejected);
}

float FloatSlabReducer::ReduceSorted(float* samples, int n, std::uint16_t& rejected) const {
  rejected = 0;
  const bool clips =
      method_ == ReduceMethod::SigmaClipping || method_ == ReduceMethod::SigmaMedianClipping;
  if (clips && n < 3) return MeanOf(samples, n);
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
  if (method_ == ReduceMethod::Average) {
    // Frame by frame over contiguous positions, which the vector units take; each position
    // still adds its present samples in frame order.
    sums_.assign(positions, 0.0);
    counts_.assign(positions, 0);
    for (int f = 0; f < frames_; ++f) {
      const float* row = slab + std::size_t(f) * stride;
      for (std::size_t i = 0; i < positions; ++i) {
        const bool present = !std::isnan(row[i]);
        sums_[i] += present ? double(row[i]) : 0.0;
        counts_[i] += present ? 1 : 0;
      }
    }
    for (std::size_t i = 0; i < positions; ++i) {
      out[i] = counts_[i] > 0 ? float(sums_[i] / double(counts_[i]))
                              : std::numeric_limits<float>::quiet_NaN();
      empty += counts_[i] == 0 ? 1 : 0;
    }
    if (rejected) std::fill(rejected, rejected + positions, std::uint16_t(0));
    return empty;
  }
  float* samples = samples_.data();
  // One position over its present samples.
  const auto one = [&](std::size_t i) {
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
  };
  std::size_t i = 0;
  // Whole blocks without a missing sample are sorted by the network, a block at a time; the
  // sorted samples are the ones each position's own sort gives, so the values are the same.
  if (!network_.empty()) {
    const int n = frames_;
    for (; i + kLanes <= positions; i += kLanes) {
      float* v = block_.data();
      bool missing = false;
      for (int f = 0; f < n; ++f) {
        const float* row = slab + std::size_t(f) * stride + i;
        float* lane = v + std::size_t(f) * kLanes;
        for (int l = 0; l < kLanes; ++l) {
          lane[l] = row[l];
          missing |= std::isnan(row[l]);
        }
      }
      if (missing) {
        for (int l = 0; l < kLanes; ++l) one(i + std::size_t(l));
        continue;
      }
      SortFloatLanes(v, network_.data(), network_.size());
      for (int l = 0; l < kLanes; ++l) {
        for (int f = 0; f < n; ++f) samples[f] = v[std::size_t(f) * kLanes + std::size_t(l)];
        std::uint16_t clipped = 0;
        out[i + std::size_t(l)] = ReduceSorted(samples, n, clipped);
        if (rejected) rejected[i + std::size_t(l)] = clipped;
      }
    }
  }
  for (; i < positions; ++i) one(i);
  return empty;
}

}  // namespace framestack
