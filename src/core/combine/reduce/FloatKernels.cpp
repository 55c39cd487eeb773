#include "core/combine/reduce/FloatKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/combine/reduce/FloatLanes.h"
#include "core/combine/reduce/Reducers.h"
#include "core/combine/reduce/SlabKernels.h"

namespace framestack {
namespace {

// Small series are sorted by insertion: no call and few mispredictions for a few dozen. The
// order is FloatOrderKey's, the lanes' sort's: -0 before +0, so a median of zeros has the
// same sign whichever way its position was sorted.
void SortSamples(float* a, int n) {
  if (n > 32) {
    std::sort(a, a + n, FloatBefore);
    return;
  }
  for (int i = 1; i < n; ++i) {
    const float x = a[i];
    int j = i - 1;
    while (j >= 0 && FloatBefore(x, a[j])) {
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

constexpr int kLanes = FloatLanes;

// Average of whole groups of kAverageLanes positions (positions a multiple of it): each
// position's present samples summed in double in frame order (a missing one adds 0.0, as
// the scalar loop does), divided by their count; the lanes of a vector are positions, so the
// operations and their order are those of one position alone. A group is first summed as if
// every sample were present: where no sum is NaN, none was missing (a missing sample makes
// its sum NaN) and the count is the frames, the same sums and quotient; otherwise the group
// is summed again leaving the missing ones out.
using Doubles4 = double __attribute__((vector_size(32)));
using Longs4 = std::int64_t __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
constexpr std::size_t kAverageLanes = 16;

[[gnu::target_clones("avx2", "default")]] std::int64_t AverageLanes(const float* slab,
                                                                    std::size_t stride,
                                                                    std::size_t positions,
                                                                    int frames, float* out) {
  constexpr std::size_t V = 4, G = kAverageLanes / V;
  std::int64_t empty = 0;
  const Doubles4 zero = {0.0, 0.0, 0.0, 0.0};
  const double whole = double(frames);
  const Doubles4 all = {whole, whole, whole, whole};
  for (std::size_t i = 0; i < positions; i += kAverageLanes) {
    Doubles4 sums[G];
    for (std::size_t g = 0; g < G; ++g) sums[g] = zero;
    for (int f = 0; f < frames; ++f) {
      const float* row = slab + std::size_t(f) * stride + i;
      for (std::size_t g = 0; g < G; ++g) {
        Floats4 x;
        std::memcpy(&x, row + g * V, sizeof x);
        sums[g] += __builtin_convertvector(x, Doubles4);
      }
    }
    Longs4 unordered = {0, 0, 0, 0};
    for (std::size_t g = 0; g < G; ++g) unordered |= sums[g] != sums[g];
    if (frames > 0 &&
        (unordered[0] | unordered[1] | unordered[2] | unordered[3]) == 0) {
      for (std::size_t g = 0; g < G; ++g) {
        const Floats4 mean = __builtin_convertvector(sums[g] / all, Floats4);
        std::memcpy(out + i + g * V, &mean, sizeof mean);
      }
      continue;
    }
    Longs4 counts[G];
    for (std::size_t g = 0; g < G; ++g) {
      sums[g] = zero;
      counts[g] = Longs4{0, 0, 0, 0};
    }
    for (int f = 0; f < frames; ++f) {
      const float* row = slab + std::size_t(f) * stride + i;
      for (std::size_t g = 0; g < G; ++g) {
        Floats4 x;
        std::memcpy(&x, row + g * V, sizeof x);
        const Doubles4 d = __builtin_convertvector(x, Doubles4);
        const Longs4 present = d == d;  // -1 where a sample is present
        sums[g] += present ? d : zero;
        counts[g] -= present;
      }
    }
    for (std::size_t g = 0; g < G; ++g) {
      const Doubles4 n = __builtin_convertvector(counts[g], Doubles4);
      const Doubles4 mean = sums[g] / n;
      for (std::size_t l = 0; l < V; ++l) {
        const bool none = counts[g][l] == 0;
        out[i + g * V + l] = none ? std::numeric_limits<float>::quiet_NaN() : float(mean[l]);
        empty += none ? 1 : 0;
      }
    }
  }
  return empty;
}

}  // namespace

FloatSlabReducer::FloatSlabReducer(ReduceMethod method, int frames)
    : method_(method), frames_(frames), samples_(std::size_t(std::max(frames, 1))) {
  if (method != ReduceMethod::Average && frames >= 2) {
    network_ = SortingNetwork(frames);
    block_.resize(std::size_t(frames) * kLanes);
    wide_.resize(block_.size());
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
    const std::size_t whole = positions - positions % kAverageLanes;
    if (whole > 0) empty += AverageLanes(slab, stride, whole, frames_, out);
    // The last positions one by one, the same sums in the same order.
    for (std::size_t i = whole; i < positions; ++i) {
      double sum = 0.0;
      std::int32_t count = 0;
      for (int f = 0; f < frames_; ++f) {
        const float v = slab[std::size_t(f) * stride + i];
        const bool present = !std::isnan(v);
        sum += present ? double(v) : 0.0;
        count += present ? 1 : 0;
      }
      out[i] = count > 0 ? float(sum / double(count)) : std::numeric_limits<float>::quiet_NaN();
      empty += count == 0 ? 1 : 0;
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
      SortFloatLanes(v, n, network_.data(), network_.size());
      if (method_ == ReduceMethod::Median) {
        MedianOfSortedLanes(v, n, out + i);
        if (rejected) std::fill(rejected + i, rejected + i + kLanes, std::uint16_t(0));
        continue;
      }
      if (method_ == ReduceMethod::SigmaMedianClipping && n >= 3) {
        std::int32_t replaced[kLanes];
        SigmaMedianClipLanes(v, n, network_.data(), network_.size(), LowerBandFactor,
                             UpperBandFactor, ClippingPasses, out + i, replaced);
        if (rejected)
          for (int l = 0; l < kLanes; ++l)
            rejected[i + std::size_t(l)] = std::uint16_t(std::min(replaced[l], 65535));
        continue;
      }
      if (method_ == ReduceMethod::SigmaClipping && n >= 3) {
        LaneClipRule rule;
        rule.KappaLow = LowerBandFactor;
        rule.KappaHigh = UpperBandFactor;
        rule.Passes = ClippingPasses;
        rule.EmptyStops = false;  // the one-position rule goes on with none kept
        if (ClipSortedLanes(v, n, rule, wide_.data(), clip_)) {
          for (int l = 0; l < kLanes; ++l) {
            out[i + std::size_t(l)] = clip_.Mean[l];
            if (rejected)
              rejected[i + std::size_t(l)] =
                  std::uint16_t(std::min(n - (clip_.Hi[l] - clip_.Lo[l]), 65535));
          }
          continue;
        }
      }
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
