#include "core/combine/reduce/FloatLanes.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/combine/reduce/RejectionKernels.h"

namespace framestack {
namespace {

using KeyVector = std::int32_t __attribute__((vector_size(32)));
constexpr std::size_t kFloatsPerVector = sizeof(KeyVector) / sizeof(std::int32_t);

using Doubles = double __attribute__((vector_size(32)));
using Longs = std::int64_t __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
constexpr int kWidth = 4;                     // doubles a vector
constexpr int kGroups = FloatLanes / kWidth;  // vectors a row of the block
constexpr int kFewLanes = 8;

// Loads a vector of doubles (by reference: a vector in a register would change the call's
// ABI between the builds with and without AVX).
#define FS_LOAD(v, p) std::memcpy(&(v), (p), sizeof(v))

// Whether row f lies in [lo, hi) of each lane of group g.
#define FS_IN_RANGE(lo, hi, g, f) \
  (((Longs{f, f, f, f}) >= (lo)[g]) & ((Longs{f, f, f, f}) < (hi)[g]))

// The square roots of a vector's elements, each the correctly rounded one as std::sqrt gives,
// two at a time where the machine has them.
inline void RootsOf(const Doubles& v, double* out) {
#if defined(__SSE2__)
  for (int w = 0; w < kWidth; w += 2) {
    const __m128d pair = _mm_sqrt_pd(_mm_set_pd(v[w + 1], v[w]));
    _mm_storeu_pd(out + w, pair);
  }
#else
  for (int w = 0; w < kWidth; ++w) out[w] = std::sqrt(v[w]);
#endif
}

}  // namespace

[[gnu::target_clones("avx2", "default")]] void SortFloatLanes(float* v, int rows,
                                                              const std::pair<int, int>* network,
                                                              std::size_t steps) {
  // Sorted as the keys of FloatOrderKey, which are their own inverse: the block is turned into
  // keys, sorted as integers and turned back.
  const std::size_t count = std::size_t(rows) * std::size_t(FloatLanes);
  const KeyVector sign = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                          0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  const auto flip = [&] {
    for (std::size_t at = 0; at < count; at += kFloatsPerVector) {
      KeyVector x;
      std::memcpy(&x, v + at, sizeof x);
      x ^= (x >> 31) & sign;
      std::memcpy(v + at, &x, sizeof x);
    }
  };
  flip();
  for (std::size_t k = 0; k < steps; ++k) {
    float* a = v + std::size_t(network[k].first) * FloatLanes;
    float* b = v + std::size_t(network[k].second) * FloatLanes;
    for (std::size_t part = 0; part < std::size_t(FloatLanes); part += kFloatsPerVector) {
      KeyVector x, y;
      std::memcpy(&x, a + part, sizeof x);
      std::memcpy(&y, b + part, sizeof y);
      const KeyVector low = x < y ? x : y;
      const KeyVector high = x < y ? y : x;
      std::memcpy(a + part, &low, sizeof low);
      std::memcpy(b + part, &high, sizeof high);
    }
  }
  flip();
}

// Each sum below adds a lane's samples in sorted order, and 0.0 for a row outside its kept
// range: a sum that starts at +0 and adds squares or samples is never -0, so the zeros leave
// it as the lane's own loop over its range makes it. A group of lanes that has stopped is
// left out of a pass; a group's rows are those its going lanes still keep.
[[gnu::target_clones("avx2", "default")]] bool ClipSortedLanes(const float* block, int n,
                                                               const LaneClipRule& rule, double* d,
                                                               LaneClip& out,
                                                               const std::int32_t* present) {
  constexpr int L = FloatLanes;
  for (std::size_t k = 0; k < std::size_t(n) * L; ++k) d[k] = double(block[k]);
  std::int32_t* lo = out.Lo;
  std::int32_t* hi = out.Hi;
  bool going[L];
  for (int l = 0; l < L; ++l) {
    lo[l] = 0;
    hi[l] = present ? present[l] : n;
    going[l] = hi[l] >= FewestKeptToGoOn;
  }
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  alignas(32) double m[L] = {}, dev[L] = {}, count[L] = {};
  Longs loV[kGroups], hiV[kGroups];
  bool groupGoing[kGroups];
  int groupFirst[kGroups], groupLast[kGroups];
  for (int pass = 0; pass < rule.Passes; ++pass) {
    bool any = false;
    for (int l = 0; l < L; ++l) {
      if (going[l] && rule.Converge && pass > 0 && hi[l] - lo[l] <= 3) going[l] = false;
      any |= going[l];
    }
    if (!any) break;
    for (int g = 0; g < kGroups; ++g) {
      groupGoing[g] = false;
      groupFirst[g] = n;
      groupLast[g] = 0;
      for (int w = 0; w < kWidth; ++w) {
        const int l = g * kWidth + w;
        count[l] = double(hi[l] - lo[l]);
        loV[g][w] = lo[l];
        hiV[g][w] = hi[l];
        if (going[l]) {
          groupGoing[g] = true;
          groupFirst[g] = std::min(groupFirst[g], lo[l]);
          groupLast[g] = std::max(groupLast[g], hi[l]);
        }
      }
    }
    // The median of each lane's kept rows: the middle one, or the mean of the middle two,
    // picked out row by row; then the deviation about it.
    for (int g = 0; g < kGroups; ++g) {
      if (!groupGoing[g]) continue;
      const Longs k = hiV[g] - loV[g];
      const Longs upperMiddle = loV[g] + k / 2;
      const Longs lowerMiddle = upperMiddle - 1;
      Doubles a = zero, b = zero;
      for (int f = groupFirst[g]; f < groupLast[g]; ++f) {
        Doubles x;
        FS_LOAD(x, d + std::size_t(f) * L + g * kWidth);
        const Longs row = {f, f, f, f};
        a = row == upperMiddle ? x : a;
        b = row == lowerMiddle ? x : b;
      }
      const Longs odd = (k & 1) == 1;
      const Doubles centre = odd ? a : (b + a) / 2;
      std::memcpy(m + g * kWidth, &centre, sizeof centre);
      Doubles squares = zero;
      for (int f = groupFirst[g]; f < groupLast[g]; ++f) {
        Doubles x;
        FS_LOAD(x, d + std::size_t(f) * L + g * kWidth);
        x = x - centre;
        squares += FS_IN_RANGE(loV, hiV, g, std::int64_t(f)) ? x * x : zero;
      }
      Doubles counts;
      FS_LOAD(counts, count + g * kWidth);
      RootsOf(squares / counts, dev + g * kWidth);
    }
    if (rule.Winsorized) {
      // Samples beyond m +- 1.5 s pulled in to those limits, s = 1.134 x their deviation,
      // until s settles; a lane whose s has settled (or is 0) keeps it while others go on.
      bool active[L];
      int stillActive = 0;
      for (int l = 0; l < L; ++l) {
        active[l] = going[l] && dev[l] > 0;
        stillActive += active[l] ? 1 : 0;
      }
      alignas(32) double lower[L], upper[L];
      for (int step = 0; step < MostWinsorSteps && stillActive > 0; ++step) {
        if (stillActive <= kFewLanes) {
          // A few slow lanes would keep their groups stepping: they finish alone, each step
          // the same sums over the same samples.
          for (int l = 0; l < L; ++l) {
            if (!active[l]) continue;
            const double* c = d + std::size_t(l);
            double s = dev[l];
            for (int more = step; more < MostWinsorSteps && s > 0; ++more) {
              const double low = m[l] - WinsorLimit * s;
              const double high = m[l] + WinsorLimit * s;
              double sum = 0;
              for (int f = lo[l]; f < hi[l]; ++f) {
                double w = c[std::size_t(f) * L];
                w = w < low ? low : (w > high ? high : w);
                const double x = w - m[l];
                sum += x * x;
              }
              const double next = WinsorCorrection * std::sqrt(sum / count[l]);
              const bool settled = std::fabs(next - s) <= WinsorSettled * s;
              s = next;
              if (settled) break;
            }
            dev[l] = s;
          }
          break;
        }
        for (int l = 0; l < L; ++l) {
          lower[l] = m[l] - WinsorLimit * dev[l];
          upper[l] = m[l] + WinsorLimit * dev[l];
        }
        stillActive = 0;
        for (int g = 0; g < kGroups; ++g) {
          if (!(active[g * kWidth] || active[g * kWidth + 1] || active[g * kWidth + 2] ||
                active[g * kWidth + 3]))
            continue;
          Doubles low, high, centre, squares = zero;
          FS_LOAD(low, lower + g * kWidth);
          FS_LOAD(high, upper + g * kWidth);
          FS_LOAD(centre, m + g * kWidth);
          for (int f = groupFirst[g]; f < groupLast[g]; ++f) {
            Doubles w;
            FS_LOAD(w, d + std::size_t(f) * L + g * kWidth);
            w = w < low ? low : (w > high ? high : w);
            const Doubles x = w - centre;
            squares += FS_IN_RANGE(loV, hiV, g, std::int64_t(f)) ? x * x : zero;
          }
          for (int w = 0; w < kWidth; ++w) {
            const int l = g * kWidth + w;
            if (!active[l]) continue;
            const double next = WinsorCorrection * std::sqrt(squares[w] / count[l]);
            const bool settled = std::fabs(next - dev[l]) <= WinsorSettled * dev[l];
            dev[l] = next;
            active[l] = !settled && next > 0;
            stillActive += active[l] ? 1 : 0;
          }
        }
      }
    }
    // How many kept rows lie below m - KappaLow dev and above m + KappaHigh dev: the kept
    // rows are sorted, so those are the first and the last of them.
    alignas(32) double lower[L], upper[L];
    for (int l = 0; l < L; ++l) {
      lower[l] = m[l] - rule.KappaLow * dev[l];
      upper[l] = m[l] + rule.KappaHigh * dev[l];
    }
    alignas(32) std::int64_t below[L], above[L];
    for (int g = 0; g < kGroups; ++g) {
      if (!groupGoing[g]) continue;
      Longs under = {0, 0, 0, 0}, over = {0, 0, 0, 0};
      Doubles low, high;
      FS_LOAD(low, lower + g * kWidth);
      FS_LOAD(high, upper + g * kWidth);
      for (int f = groupFirst[g]; f < groupLast[g]; ++f) {
        Doubles x;
        FS_LOAD(x, d + std::size_t(f) * L + g * kWidth);
        const Longs in = FS_IN_RANGE(loV, hiV, g, std::int64_t(f));
        under -= in & (x < low);
        over -= in & (x > high);
      }
      std::memcpy(below + g * kWidth, &under, sizeof under);
      std::memcpy(above + g * kWidth, &over, sizeof over);
    }
    for (int l = 0; l < L; ++l) {
      if (!going[l]) continue;
      int newLo = lo[l], newHi = hi[l];
      if (lower[l] <= upper[l]) {
        // Then no row is both below and above.
        newLo += int(below[l]);
        newHi -= int(above[l]);
      } else {
        const double* c = d + std::size_t(l);
        while (newLo < newHi && c[std::size_t(newLo) * L] < lower[l]) ++newLo;
        while (newHi > newLo && c[std::size_t(newHi - 1) * L] > upper[l]) --newHi;
      }
      if (newLo == lo[l] && newHi == hi[l]) {
        going[l] = false;
      } else if (newLo == newHi) {
        if (!rule.EmptyStops) return false;
        going[l] = false;
      } else {
        lo[l] = newLo;
        hi[l] = newHi;
      }
    }
  }
  // The mean of the kept.
  for (int g = 0; g < kGroups; ++g) {
    int first = n, last = 0;
    for (int w = 0; w < kWidth; ++w) {
      loV[g][w] = lo[g * kWidth + w];
      hiV[g][w] = hi[g * kWidth + w];
      first = std::min(first, lo[g * kWidth + w]);
      last = std::max(last, hi[g * kWidth + w]);
    }
    Doubles sum = zero;
    for (int f = first; f < last; ++f) {
      Doubles x;
      FS_LOAD(x, d + std::size_t(f) * L + g * kWidth);
      sum += FS_IN_RANGE(loV, hiV, g, std::int64_t(f)) ? x : zero;
    }
    for (int w = 0; w < kWidth; ++w)
      out.Mean[g * kWidth + w] =
          float(sum[w] / double(hi[g * kWidth + w] - lo[g * kWidth + w]));
  }
  return true;
}

[[gnu::target_clones("avx2", "default")]] void MedianOfSortedLanes(const float* block, int n,
                                                                   float* out) {
  const int h = n / 2;
  const float* upper = block + std::size_t(h) * FloatLanes;
  if (n % 2 == 1) {
    std::memcpy(out, upper, FloatLanes * sizeof(float));
    return;
  }
  const float* lower = upper - FloatLanes;
  for (int l = 0; l < FloatLanes; ++l) out[l] = float((double(lower[l]) + double(upper[l])) / 2);
}

[[gnu::target_clones("avx2", "default")]] void SigmaMedianClipLanes(
    float* block, int n, const std::pair<int, int>* network, std::size_t steps, double kappaLow,
    double kappaHigh, int passes, float* mean, std::int32_t* replaced) {
  constexpr int L = FloatLanes;
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  const int h = n / 2;
  const double count = double(n);
  Longs going[kGroups], done[kGroups];
  for (int g = 0; g < kGroups; ++g) {
    going[g] = Longs{-1, -1, -1, -1};
    done[g] = Longs{0, 0, 0, 0};
  }
  for (int pass = 0; pass < passes; ++pass) {
    bool any = false;
    bool changed = false;
    for (int g = 0; g < kGroups; ++g)
      for (int w = 0; w < kWidth; ++w) any |= going[g][w] != 0;
    if (!any) break;
    for (int g = 0; g < kGroups; ++g) {
      // The median of all n and the deviation about it, in sorted order.
      Doubles m;
      {
        Floats4 a;
        std::memcpy(&a, block + std::size_t(h) * L + g * kWidth, sizeof a);
        m = __builtin_convertvector(a, Doubles);
        if (n % 2 == 0) {
          Floats4 b;
          std::memcpy(&b, block + std::size_t(h - 1) * L + g * kWidth, sizeof b);
          m = (__builtin_convertvector(b, Doubles) + m) / 2;
        }
      }
      Doubles squares = zero;
      for (int f = 0; f < n; ++f) {
        Floats4 x;
        std::memcpy(&x, block + std::size_t(f) * L + g * kWidth, sizeof x);
        const Doubles d = __builtin_convertvector(x, Doubles) - m;
        squares += d * d;
      }
      alignas(32) double dev[kWidth];
      RootsOf(squares / Doubles{count, count, count, count}, dev);
      Doubles deviation;
      std::memcpy(&deviation, dev, sizeof deviation);
      const Doubles lower = m - Doubles{kappaLow, kappaLow, kappaLow, kappaLow} * deviation;
      const Doubles upper = m + Doubles{kappaHigh, kappaHigh, kappaHigh, kappaHigh} * deviation;
      // The median as a sample: the float nearest.
      const Floats4 median = __builtin_convertvector(m, Floats4);
      Longs outside = {0, 0, 0, 0};
      for (int f = 0; f < n; ++f) {
        float* row = block + std::size_t(f) * L + g * kWidth;
        Floats4 x;
        std::memcpy(&x, row, sizeof x);
        const Doubles v = __builtin_convertvector(x, Doubles);
        const Longs out = going[g] & ((v < lower) | (v > upper));
        const Ints4 narrow = __builtin_convertvector(out, Ints4);
        x = narrow ? median : x;
        std::memcpy(row, &x, sizeof x);
        outside -= out;
      }
      done[g] += outside;
      going[g] &= outside != 0;
      for (int w = 0; w < kWidth; ++w) changed |= outside[w] != 0;
    }
    if (changed) SortFloatLanes(block, n, network, steps);
  }
  for (int g = 0; g < kGroups; ++g) {
    Doubles sum = zero;
    for (int f = 0; f < n; ++f) {
      Floats4 x;
      std::memcpy(&x, block + std::size_t(f) * L + g * kWidth, sizeof x);
      sum += __builtin_convertvector(x, Doubles);
    }
    const Floats4 m = __builtin_convertvector(sum / Doubles{count, count, count, count}, Floats4);
    std::memcpy(mean + g * kWidth, &m, sizeof m);
    for (int w = 0; w < kWidth; ++w) replaced[g * kWidth + w] = std::int32_t(done[g][w]);
  }
}

#undef FS_IN_RANGE
#undef FS_LOAD

}  // namespace framestack
