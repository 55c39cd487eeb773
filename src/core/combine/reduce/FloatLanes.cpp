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
constexpr int kChunk = 4;                     // groups of lanes summed side by side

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
  // One store of the four: a wide load of them right after would wait on two narrow stores.
  const __m128d low = _mm_sqrt_pd(_mm_set_pd(v[1], v[0]));
  const __m128d high = _mm_sqrt_pd(_mm_set_pd(v[3], v[2]));
  const Doubles roots = {low[0], low[1], high[0], high[1]};
  std::memcpy(out, &roots, sizeof roots);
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

// One step of the winsorization for the lanes of a compact block of G groups (rows x G x 4,
// a row outside a lane's kept range holding the lane's median m, so that it adds +0): the
// sum in row order of (clamp(v, lower, upper) - m)^2 of each lane.
template <int G>
inline void WinsorSquares(const double* c, int rows, const double* lower, const double* upper,
                          const double* centre, double* squares) {
  Doubles low[G], high[G], mid[G], sums[G];
#pragma GCC unroll 8
  for (int g = 0; g < G; ++g) {
    FS_LOAD(low[g], lower + g * kWidth);
    FS_LOAD(high[g], upper + g * kWidth);
    FS_LOAD(mid[g], centre + g * kWidth);
    sums[g] = Doubles{0.0, 0.0, 0.0, 0.0};
  }
  for (int f = 0; f < rows; ++f) {
    const double* row = c + std::size_t(f) * std::size_t(G * kWidth);
#pragma GCC unroll 8
    for (int g = 0; g < G; ++g) {
      Doubles w;
      FS_LOAD(w, row + g * kWidth);
      w = w < low[g] ? low[g] : (w > high[g] ? high[g] : w);
      const Doubles x = w - mid[g];
      sums[g] += x * x;
    }
  }
  for (int g = 0; g < G; ++g) std::memcpy(squares + g * kWidth, &sums[g], sizeof sums[g]);
}

// WinsorSquares for groups (1 .. G) groups.
template <int G>
inline void WinsorSquaresOf(int groups, const double* c, int rows, const double* lower,
                            const double* upper, const double* centre, double* squares) {
  if constexpr (G > 1) {
    if (groups < G) {
      WinsorSquaresOf<G - 1>(groups, c, rows, lower, upper, centre, squares);
      return;
    }
  }
  WinsorSquares<G>(c, rows, lower, upper, centre, squares);
}

// For G groups of lanes (groupOf[p] the p-th), rows [first, last) of the block d: each lane's
// sum in row order of (v - m)^2 over its kept rows [lo, hi) (0.0 added for the others), and how
// many of its kept rows lie below lower and above upper. The groups share each row's pass, so
// their sums go on side by side.
template <int G>
[[gnu::always_inline]] inline void SquaresOfGroups(const double* d, int first, int last,
                                                   const int* groupOf, const Longs* loV,
                                                   const Longs* hiV, const double* m,
                                                   double* dev, const double* count) {
  constexpr int L = FloatLanes;
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  Doubles sums[G], centre[G];
  Longs lo[G], hi[G];
#pragma GCC unroll 8
  for (int p = 0; p < G; ++p) {
    sums[p] = zero;
    FS_LOAD(centre[p], m + groupOf[p] * kWidth);
    lo[p] = loV[groupOf[p]];
    hi[p] = hiV[groupOf[p]];
  }
  for (int f = first; f < last; ++f) {
    const double* row = d + std::size_t(f) * L;
    const Longs at = {f, f, f, f};
#pragma GCC unroll 8
    for (int p = 0; p < G; ++p) {
      Doubles x;
      FS_LOAD(x, row + groupOf[p] * kWidth);
      x = x - centre[p];
      sums[p] += ((at >= lo[p]) & (at < hi[p])) ? x * x : zero;
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < G; ++p) {
    Doubles counts;
    FS_LOAD(counts, count + groupOf[p] * kWidth);
    const Doubles variance = sums[p] / counts;
    RootsOf(variance, dev + groupOf[p] * kWidth);
  }
}

template <int G>
[[gnu::always_inline]] inline void OutsideOfGroups(const double* d, int first, int last,
                                                   const int* groupOf, const Longs* loV,
                                                   const Longs* hiV, const double* lower,
                                                   const double* upper, std::int64_t* below,
                                                   std::int64_t* above) {
  constexpr int L = FloatLanes;
  Doubles low[G], high[G];
  Longs lo[G], hi[G], under[G], over[G];
#pragma GCC unroll 8
  for (int p = 0; p < G; ++p) {
    FS_LOAD(low[p], lower + groupOf[p] * kWidth);
    FS_LOAD(high[p], upper + groupOf[p] * kWidth);
    lo[p] = loV[groupOf[p]];
    hi[p] = hiV[groupOf[p]];
    under[p] = over[p] = Longs{0, 0, 0, 0};
  }
  for (int f = first; f < last; ++f) {
    const double* row = d + std::size_t(f) * L;
    const Longs at = {f, f, f, f};
#pragma GCC unroll 8
    for (int p = 0; p < G; ++p) {
      Doubles x;
      FS_LOAD(x, row + groupOf[p] * kWidth);
      const Longs in = (at >= lo[p]) & (at < hi[p]);
      under[p] -= in & (x < low[p]);
      over[p] -= in & (x > high[p]);
    }
  }
#pragma GCC unroll 8
  for (int p = 0; p < G; ++p) {
    std::memcpy(below + groupOf[p] * kWidth, &under[p], sizeof under[p]);
    std::memcpy(above + groupOf[p] * kWidth, &over[p], sizeof over[p]);
  }
}

// The two above for groups (1 .. G) groups.
template <int G>
[[gnu::always_inline]] inline void SquaresOf(int groups, const double* d, int first, int last,
                                             const int* groupOf, const Longs* loV,
                                             const Longs* hiV, const double* m, double* dev,
                                             const double* count) {
  if constexpr (G > 1) {
    if (groups < G) {
      SquaresOf<G - 1>(groups, d, first, last, groupOf, loV, hiV, m, dev, count);
      return;
    }
  }
  SquaresOfGroups<G>(d, first, last, groupOf, loV, hiV, m, dev, count);
}

template <int G>
[[gnu::always_inline]] inline void OutsideOf(int groups, const double* d, int first, int last,
                                             const int* groupOf, const Longs* loV,
                                             const Longs* hiV, const double* lower,
                                             const double* upper, std::int64_t* below,
                                             std::int64_t* above) {
  if constexpr (G > 1) {
    if (groups < G) {
      OutsideOf<G - 1>(groups, d, first, last, groupOf, loV, hiV, lower, upper, below, above);
      return;
    }
  }
  OutsideOfGroups<G>(d, first, last, groupOf, loV, hiV, lower, upper, below, above);
}

// Each sum below adds a lane's samples in sorted order, and 0.0 for a row outside its kept
// range: a sum that starts at +0 and adds squares or samples is never -0, so the zeros leave
// it as the lane's own loop over its range makes it.
[[gnu::target_clones("avx2", "default")]] bool ClipSortedLanes(const float* block, int n,
                                                               const LaneClipRule& rule, double* d,
                                                               LaneClip& out,
                                                               const std::int32_t* present) {
  constexpr int L = FloatLanes;
  for (std::size_t k = 0; k < std::size_t(n) * L; ++k) d[k] = double(block[k]);
  double* compact = d + std::size_t(n) * L;
  std::int32_t* lo = out.Lo;
  std::int32_t* hi = out.Hi;
  bool going[L];
  // The lanes still going, in order; the bookkeeping of a pass walks only those.
  int live[L];
  int lives = 0;
  alignas(32) double m[L], dev[L], count[L];
  Longs loV[kGroups], hiV[kGroups];
  for (int l = 0; l < L; ++l) {
    lo[l] = 0;
    hi[l] = present ? present[l] : n;
    going[l] = hi[l] >= FewestKeptToGoOn;
    if (going[l]) live[lives++] = l;
    m[l] = dev[l] = 0;
    count[l] = double(hi[l]);
    loV[l / kWidth][l % kWidth] = 0;
    hiV[l / kWidth][l % kWidth] = hi[l];
  }
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  for (int pass = 0; pass < rule.Passes; ++pass) {
    if (rule.Converge && pass > 0) {
      int still = 0;
      for (int q = 0; q < lives; ++q) {
        const int l = live[q];
        if (hi[l] - lo[l] <= 3)
          going[l] = false;
        else
          live[still++] = l;
      }
      lives = still;
    }
    if (lives == 0) break;
    // Only the groups with a lane still going are measured, over the rows those lanes keep
    // (the other rows would add 0.0 to every such lane's sums).
    int groups = 0;
    int groupOf[kGroups], firstOf[kGroups], lastOf[kGroups];
    for (int q = 0; q < lives; ++q) {
      const int l = live[q], g = l / kWidth;
      if (groups == 0 || groupOf[groups - 1] != g) {
        groupOf[groups++] = g;
        firstOf[g] = lo[l];
        lastOf[g] = hi[l];
      } else {
        firstOf[g] = std::min(firstOf[g], lo[l]);
        lastOf[g] = std::max(lastOf[g], hi[l]);
      }
    }
    // Those groups four at a time (so that their sums stay in registers), each four over the
    // rows its going lanes keep.
    int chunks = 0;
    int chunkFirst[kGroups], chunkLast[kGroups];
    for (int p = 0; p < groups; p += kChunk, ++chunks) {
      chunkFirst[chunks] = n;
      chunkLast[chunks] = 0;
      for (int q = p; q < std::min(p + kChunk, groups); ++q) {
        chunkFirst[chunks] = std::min(chunkFirst[chunks], firstOf[groupOf[q]]);
        chunkLast[chunks] = std::max(chunkLast[chunks], lastOf[groupOf[q]]);
      }
    }
    // The median of each going lane's kept rows: the middle one, or the mean of the middle
    // two. Each group's four are stored at once, as the sums load them.
    for (int p = 0; p < groups; ++p) {
      const int g = groupOf[p];
      Doubles centre;
#pragma GCC unroll 4
      for (int w = 0; w < kWidth; ++w) {
        const int l = g * kWidth + w;
        double v = m[l];
        if (going[l]) {
          const int k = hi[l] - lo[l];
          const int upperMiddle = lo[l] + k / 2;
          const double a = d[std::size_t(upperMiddle) * L + std::size_t(l)];
          v = k % 2 == 1 ? a : (d[std::size_t(upperMiddle - 1) * L + std::size_t(l)] + a) / 2;
        }
        centre[w] = v;
      }
      std::memcpy(m + g * kWidth, &centre, sizeof centre);
    }
    // The deviation about the median.
    for (int c = 0; c < chunks; ++c)
      SquaresOf<kChunk>(std::min(kChunk, groups - c * kChunk), d, chunkFirst[c], chunkLast[c],
                        groupOf + c * kChunk, loV, hiV, m, dev, count);
    if (rule.Winsorized) {
      // Samples beyond m +- 1.5 s pulled in to those limits, s = 1.134 x their deviation,
      // until s settles; a lane whose s has settled (or is 0) keeps it while others go on.
      // The groups with a lane still stepping are packed together (again as groups settle),
      // their rows outside a lane's kept range holding its m.
      const Longs none = {0, 0, 0, 0};
      int groupOf[kGroups];
      alignas(32) double pm[L], ps[L], pc[L], lower[L], upper[L], sums[L];
      Longs active[kGroups];
      int packed = 0, from = n, to = 0;
      for (int g = 0; g < kGroups; ++g) {
        Longs a = none;
        for (int w = 0; w < kWidth; ++w) {
          const int l = g * kWidth + w;
          if (!going[l] || !(dev[l] > 0)) continue;
          a[w] = -1;
          from = std::min(from, lo[l]);
          to = std::max(to, hi[l]);
        }
        if (!(a[0] || a[1] || a[2] || a[3])) continue;
        groupOf[packed] = g;
        active[packed] = a;
        std::memcpy(pm + packed * kWidth, m + g * kWidth, sizeof(Doubles));
        std::memcpy(ps + packed * kWidth, dev + g * kWidth, sizeof(Doubles));
        std::memcpy(pc + packed * kWidth, count + g * kWidth, sizeof(Doubles));
        ++packed;
      }
      const int rows = std::max(to - from, 0);
      for (int f = 0; f < rows; ++f) {
        const std::int64_t row = from + f;
        for (int p = 0; p < packed; ++p) {
          const int g = groupOf[p];
          Doubles x, centre;
          FS_LOAD(x, d + std::size_t(row) * L + g * kWidth);
          FS_LOAD(centre, pm + p * kWidth);
          x = FS_IN_RANGE(loV, hiV, g, row) ? x : centre;
          std::memcpy(compact + (std::size_t(f) * packed + p) * kWidth, &x, sizeof x);
        }
      }
      const auto unpack = [&](int p) {
        std::memcpy(dev + groupOf[p] * kWidth, ps + p * kWidth, sizeof(Doubles));
      };
      for (int step = 0; step < MostWinsorSteps && packed > 0; ++step) {
        int still = 0;
        int keep[kGroups];
        for (int p = 0; p < packed; ++p) {
          const Longs a = active[p];
          if (a[0] || a[1] || a[2] || a[3])
            keep[still++] = p;
          else
            unpack(p);
        }
        if (still == 0) {
          packed = 0;
          break;
        }
        if (still < packed) {
          // Moved down in place: each copy goes to a place at or before the one it reads.
          for (int f = 0; f < rows; ++f) {
            for (int q = 0; q < still; ++q) {
              Doubles x;
              std::memcpy(&x, compact + (std::size_t(f) * packed + keep[q]) * kWidth, sizeof x);
              std::memcpy(compact + (std::size_t(f) * still + q) * kWidth, &x, sizeof x);
            }
          }
          for (int q = 0; q < still; ++q) {
            const int p = keep[q];
            groupOf[q] = groupOf[p];
            active[q] = active[p];
            std::memmove(pm + q * kWidth, pm + p * kWidth, sizeof(Doubles));
            std::memmove(ps + q * kWidth, ps + p * kWidth, sizeof(Doubles));
            std::memmove(pc + q * kWidth, pc + p * kWidth, sizeof(Doubles));
          }
          packed = still;
        }
        for (int k = 0; k < packed * kWidth; ++k) {
          lower[k] = pm[k] - WinsorLimit * ps[k];
          upper[k] = pm[k] + WinsorLimit * ps[k];
        }
        WinsorSquaresOf<kGroups>(packed, compact, rows, lower, upper, pm, sums);
        for (int p = 0; p < packed; ++p) {
          Doubles q, c, s;
          FS_LOAD(q, sums + p * kWidth);
          FS_LOAD(c, pc + p * kWidth);
          FS_LOAD(s, ps + p * kWidth);
          alignas(32) double roots[kWidth];
          RootsOf(q / c, roots);
          Doubles next;
          FS_LOAD(next, roots);
          next = WinsorCorrection * next;
          Longs change;
          Doubles difference = next - s;
          std::memcpy(&change, &difference, sizeof change);
          change &= 0x7fffffffffffffff;  // its magnitude
          std::memcpy(&difference, &change, sizeof change);
          const Longs settled = difference <= WinsorSettled * s;
          s = active[p] ? next : s;
          active[p] &= ~settled & (next > 0);
          std::memcpy(ps + p * kWidth, &s, sizeof s);
        }
      }
      for (int p = 0; p < packed; ++p) unpack(p);
    }
    // How many kept rows lie below m - KappaLow dev and above m + KappaHigh dev: the kept
    // rows are sorted, so those are the first and the last of them.
    alignas(32) double lower[L], upper[L];
    for (int p = 0; p < groups; ++p) {
      const int g = groupOf[p];
      Doubles low, high;
#pragma GCC unroll 4
      for (int w = 0; w < kWidth; ++w) {
        const int l = g * kWidth + w;
        low[w] = m[l] - rule.KappaLow * dev[l];
        high[w] = m[l] + rule.KappaHigh * dev[l];
      }
      std::memcpy(lower + g * kWidth, &low, sizeof low);
      std::memcpy(upper + g * kWidth, &high, sizeof high);
    }
    alignas(32) std::int64_t below[L], above[L];
    for (int c = 0; c < chunks; ++c)
      OutsideOf<kChunk>(std::min(kChunk, groups - c * kChunk), d, chunkFirst[c], chunkLast[c],
                        groupOf + c * kChunk, loV, hiV, lower, upper, below, above);
    int still = 0;
    for (int q = 0; q < lives; ++q) {
      const int l = live[q];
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
        count[l] = double(newHi - newLo);
        loV[l / kWidth][l % kWidth] = newLo;
        hiV[l / kWidth][l % kWidth] = newHi;
        live[still++] = l;
      }
    }
    lives = still;
  }
  // The mean of the kept, four groups at a time over the rows their lanes keep.
  for (int g = 0; g < kGroups; ++g) {
    for (int w = 0; w < kWidth; ++w) {
      loV[g][w] = lo[g * kWidth + w];
      hiV[g][w] = hi[g * kWidth + w];
    }
  }
  for (int g0 = 0; g0 < kGroups; g0 += kChunk) {
    int first = n, last = 0;
    for (int l = g0 * kWidth; l < (g0 + kChunk) * kWidth; ++l) {
      first = std::min(first, lo[l]);
      last = std::max(last, hi[l]);
    }
    Doubles sums[kChunk];
#pragma GCC unroll 4
    for (int p = 0; p < kChunk; ++p) sums[p] = zero;
    for (int f = first; f < last; ++f) {
      const double* row = d + std::size_t(f) * L;
      const Longs at = {f, f, f, f};
#pragma GCC unroll 4
      for (int p = 0; p < kChunk; ++p) {
        Doubles x;
        FS_LOAD(x, row + (g0 + p) * kWidth);
        sums[p] += ((at >= loV[g0 + p]) & (at < hiV[g0 + p])) ? x : zero;
      }
    }
    for (int p = 0; p < kChunk; ++p)
      for (int w = 0; w < kWidth; ++w) {
        const int l = (g0 + p) * kWidth + w;
        out.Mean[l] = float(sums[p][w] / double(hi[l] - lo[l]));
      }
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
