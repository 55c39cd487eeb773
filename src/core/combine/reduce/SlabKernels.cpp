#include "core/combine/reduce/SlabKernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/combine/reduce/Reducers.h"

namespace framestack {

// Batcher's merge exchange: valid for any n, a few more steps than the best known networks
// but regular enough to generate for any series.
std::vector<std::pair<int, int>> SortingNetwork(int n) {
  std::vector<std::pair<int, int>> pairs;
  if (n < 2) return pairs;
  int t = 0;
  while ((1 << t) < n) ++t;
  for (int p = 1 << (t - 1); p > 0; p >>= 1) {
    int q = 1 << (t - 1);
    int r = 0;
    int d = p;
    for (;;) {
      for (int i = 0; i < n - d; ++i)
        if ((i & p) == r) pairs.emplace_back(i, i + d);
      if (q == p) break;
      d = q - p;
      q >>= 1;
      r = p;
    }
  }
  return pairs;
}

SlabReducer::SlabReducer(ReduceMethod method, int frames)
    : method_(method), frames_(frames), block_(std::size_t(frames) * Lanes) {
  if (method != ReduceMethod::Average) network_ = SortingNetwork(frames);
  if (method == ReduceMethod::SigmaClipping) {
    sums_.resize(std::size_t(frames + 1) * Lanes);
    squares_.resize(sums_.size());
  }
}

namespace {

// Sums of a block's whole lanes across the frames, in 32 bits (up to 65536 frames).
[[gnu::target_clones("avx2", "default")]] void SumLanes32(const std::uint16_t* slab,
                                                          std::size_t stride, int n,
                                                          std::uint32_t* sums) {
  constexpr int L = SlabReducer::Lanes;
  for (int f = 0; f < n; ++f) {
    const std::uint16_t* row = slab + std::size_t(f) * stride;
    for (int l = 0; l < L; ++l) sums[l] += row[l];
  }
}

// The mean as a float: the double quotient is correctly rounded, and rounding it again to
// float gives the float nearest the exact mean (53 >= 2 x 24 + 2 bits), not a rounded sample.
inline float LinearMean(std::uint64_t sum, int n) {
  return float(double(sum) / double(n));
}

template <typename Sum, bool Extras>
void AverageLanes(const std::uint16_t* slab, std::size_t stride, std::size_t first, int lanes,
                  int n, std::uint16_t* out, float* linear) {
  constexpr int L = SlabReducer::Lanes;
  Sum sums[L] = {};
  if constexpr (sizeof(Sum) == 4) {
    if (lanes == L) SumLanes32(slab + first, stride, n, sums);
  }
  if (sizeof(Sum) != 4 || lanes < L) {
    for (int f = 0; f < n; ++f) {
      const std::uint16_t* row = slab + std::size_t(f) * stride + first;
      for (int l = 0; l < lanes; ++l) sums[l] += row[l];
    }
  }
  for (int l = 0; l < lanes; ++l) {
    if constexpr (sizeof(Sum) == 4) {
      // The same rounding as RoundedMeanOf, in 32 bits: a much cheaper division.
      const std::uint32_t q = sums[l] / std::uint32_t(n);
      const std::uint32_t twice = 2 * (sums[l] % std::uint32_t(n));
      out[first + std::size_t(l)] = std::uint16_t(
          q + ((twice > std::uint32_t(n) || (twice == std::uint32_t(n) && (q & 1))) ? 1 : 0));
    } else {
      out[first + std::size_t(l)] = RoundedMeanOf(sums[l], n);
    }
  }
  if constexpr (Extras) {
    for (int l = 0; l < lanes; ++l) linear[l] = LinearMean(sums[l], n);
  }
}

// All lanes of one frame's row of a block in one value, so each step of the network is a
// vector min and max whatever the compiler's cost model thinks of the loop.
using LaneVector = std::uint16_t __attribute__((vector_size(32)));
constexpr std::size_t kVectorLanes = sizeof(LaneVector) / sizeof(std::uint16_t);

// Built twice, for processors with and without AVX2; both give the same integers.
[[gnu::target_clones("avx2", "default")]] void SortLanes(std::uint16_t* v,
                                                         const std::pair<int, int>* network,
                                                         std::size_t steps) {
  constexpr std::size_t L = SlabReducer::Lanes;
  for (std::size_t k = 0; k < steps; ++k) {
    std::uint16_t* a = v + std::size_t(network[k].first) * L;
    std::uint16_t* b = v + std::size_t(network[k].second) * L;
    for (std::size_t part = 0; part < L; part += kVectorLanes) {
      LaneVector x, y;
      std::memcpy(&x, a + part, sizeof x);
      std::memcpy(&y, b + part, sizeof y);
      const LaneVector low = x < y ? x : y;
      const LaneVector high = x < y ? y : x;
      std::memcpy(a + part, &low, sizeof low);
      std::memcpy(b + part, &high, sizeof high);
    }
  }
}

// Sigma Clipping of every lane of a sorted block. The survivors of each pass are a range
// [lo, hi) of the sorted samples, so their sum and sum of squares come from prefix sums,
// and the squared distances from the median, exact integers, from those two:
// sum (v - m)^2 = sum v^2 - 2 m sum v + count m^2. The clip tests become integer
// thresholds: v < lower exactly when v < ceil(lower), v > upper when v > floor(upper).
template <bool Extras>
[[gnu::always_inline]] inline void SigmaClipLanesBody(const std::uint16_t* v, int n,
                                                      std::uint64_t* sums, std::uint64_t* squares,
                                                      std::uint16_t* result, int lanes,
                                                      float* linear, std::uint16_t* rejected) {
  constexpr int L = SlabReducer::Lanes;
  for (int l = 0; l < L; ++l) sums[l] = squares[l] = 0;
  for (int f = 0; f < n; ++f) {
    const std::uint16_t* row = v + std::size_t(f) * L;
    const std::uint64_t* s0 = sums + std::size_t(f) * L;
    const std::uint64_t* q0 = squares + std::size_t(f) * L;
    std::uint64_t* s1 = sums + std::size_t(f + 1) * L;
    std::uint64_t* q1 = squares + std::size_t(f + 1) * L;
    for (int l = 0; l < L; ++l) {
      const std::uint64_t x = row[l];
      s1[l] = s0[l] + x;
      q1[l] = q0[l] + x * x;
    }
  }
  std::int32_t lo[L], hi[L], lowBound[L], highBound[L], below[L], above[L];
  for (int l = 0; l < L; ++l) {
    lo[l] = 0;
    hi[l] = n;
  }
  for (int pass = 0; pass < ClippingPasses; ++pass) {
    for (int l = 0; l < L; ++l) {
      const std::int32_t count = hi[l] - lo[l];
      const std::int32_t middle = lo[l] + count / 2;
      const std::uint32_t a = v[std::size_t(middle) * L + std::size_t(l)];
      const std::uint32_t b = count % 2 == 1 ? a : v[std::size_t(middle - 1) * L + std::size_t(l)];
      const std::uint16_t m = RoundedMeanOf(std::uint64_t(a) + b, 2);
      const std::int64_t s = std::int64_t(sums[std::size_t(hi[l]) * L + std::size_t(l)] -
                                          sums[std::size_t(lo[l]) * L + std::size_t(l)]);
      const std::int64_t q = std::int64_t(squares[std::size_t(hi[l]) * L + std::size_t(l)] -
                                          squares[std::size_t(lo[l]) * L + std::size_t(l)]);
      const std::int64_t distances = q - 2 * std::int64_t(m) * s + std::int64_t(count) * m * m;
      const double dev = std::sqrt(double(distances) / double(count));
      const double upper = m + UpperBandFactor * dev;
      const double lower = m - LowerBandFactor * dev;
      lowBound[l] = std::int32_t(std::ceil(lower));
      highBound[l] = std::int32_t(std::floor(upper));
      below[l] = above[l] = 0;
    }
    for (int f = 0; f < n; ++f) {
      const std::uint16_t* row = v + std::size_t(f) * L;
      for (int l = 0; l < L; ++l) {
        const std::int32_t x = row[l];
        below[l] += x < lowBound[l] ? 1 : 0;
        above[l] += x > highBound[l] ? 1 : 0;
      }
    }
    for (int l = 0; l < L; ++l) {
      const std::int32_t newLo = std::min(hi[l], std::max(lo[l], below[l]));
      hi[l] = std::max(newLo, std::min(hi[l], n - above[l]));
      lo[l] = newLo;
    }
  }
  for (int l = 0; l < lanes; ++l) {
    const std::uint64_t s = sums[std::size_t(hi[l]) * L + std::size_t(l)] -
                            sums[std::size_t(lo[l]) * L + std::size_t(l)];
    result[l] = RoundedMeanOf(s, hi[l] - lo[l]);
    if constexpr (Extras) {
      linear[l] = LinearMean(s, hi[l] - lo[l]);
      rejected[l] = std::uint16_t(std::min(n - (hi[l] - lo[l]), 65535));
    }
  }
}

// The vector units are chosen per function, and a template cannot carry that choice with
// every compiler: one plain function for each instantiation carries it instead.
[[gnu::target_clones("avx2", "default")]] void SigmaClipLanesPlain(
    const std::uint16_t* v, int n, std::uint64_t* sums, std::uint64_t* squares,
    std::uint16_t* result, int lanes, float* linear, std::uint16_t* rejected) {
  SigmaClipLanesBody<false>(v, n, sums, squares, result, lanes, linear, rejected);
}
[[gnu::target_clones("avx2", "default")]] void SigmaClipLanesExtras(
    const std::uint16_t* v, int n, std::uint64_t* sums, std::uint64_t* squares,
    std::uint16_t* result, int lanes, float* linear, std::uint16_t* rejected) {
  SigmaClipLanesBody<true>(v, n, sums, squares, result, lanes, linear, rejected);
}
template <bool Extras>
void SigmaClipLanes(const std::uint16_t* v, int n, std::uint64_t* sums, std::uint64_t* squares,
                    std::uint16_t* result, int lanes, float* linear, std::uint16_t* rejected) {
  if constexpr (Extras)
    SigmaClipLanesExtras(v, n, sums, squares, result, lanes, linear, rejected);
  else
    SigmaClipLanesPlain(v, n, sums, squares, result, lanes, linear, rejected);
}

// Sigma Median Clipping of every lane of a sorted block, in place. Each pass replaces the
// samples outside the band by the median, which gives the same multiset as the literal
// pass; sorting it again gives the same sorted array, so the next median is the same.
template <bool Extras>
[[gnu::always_inline]] inline void SigmaMedianClipLanesBody(
    std::uint16_t* v, int n, const std::pair<int, int>* network, std::size_t steps,
    std::uint16_t* result, int lanes, float* linear, std::uint16_t* rejected) {
  constexpr int L = SlabReducer::Lanes;
  const int h = n / 2;
  std::uint32_t m[L];
  std::uint64_t squares[L];
  std::int32_t lowBound[L], highBound[L];
  [[maybe_unused]] std::int32_t replaced[L] = {};
  for (int pass = 0; pass < ClippingPasses; ++pass) {
    const std::uint16_t* middle = v + std::size_t(h) * L;
    if (n % 2 == 1) {
      for (int l = 0; l < L; ++l) m[l] = middle[l];
    } else {
      const std::uint16_t* before = middle - L;
      for (int l = 0; l < L; ++l) {
        const std::uint32_t sum = std::uint32_t(middle[l]) + before[l];
        const std::uint32_t q = sum >> 1;
        m[l] = q + (sum & q & 1);  // halves to even
      }
    }
    for (int l = 0; l < L; ++l) squares[l] = 0;
    for (int f = 0; f < n; ++f) {
      const std::uint16_t* row = v + std::size_t(f) * L;
      for (int l = 0; l < L; ++l) {
        // The true square is below 2^32, so the unsigned product is exact.
        const std::uint32_t d = std::uint32_t(row[l]) - m[l];
        squares[l] += std::uint64_t(d * d);
      }
    }
    for (int l = 0; l < L; ++l) {
      const double dev = std::sqrt(double(squares[l]) / double(n));
      const std::uint16_t median = std::uint16_t(m[l]);
      const double upper = median + UpperBandFactor * dev;
      const double lower = median - LowerBandFactor * dev;
      lowBound[l] = std::int32_t(std::ceil(lower));
      highBound[l] = std::int32_t(std::floor(upper));
    }
    for (int f = 0; f < n; ++f) {
      std::uint16_t* row = v + std::size_t(f) * L;
      for (int l = 0; l < L; ++l) {
        const std::int32_t x = row[l];
        const bool outside = x < lowBound[l] || x > highBound[l];
        if constexpr (Extras) replaced[l] += outside ? 1 : 0;
        row[l] = outside ? std::uint16_t(m[l]) : row[l];
      }
    }
    if (pass + 1 < ClippingPasses) SortLanes(v, network, steps);
  }
  std::uint64_t sums[L] = {};
  for (int f = 0; f < n; ++f) {
    const std::uint16_t* row = v + std::size_t(f) * L;
    for (int l = 0; l < L; ++l) sums[l] += row[l];
  }
  for (int l = 0; l < lanes; ++l) result[l] = RoundedMeanOf(sums[l], n);
  if constexpr (Extras) {
    for (int l = 0; l < lanes; ++l) {
      linear[l] = LinearMean(sums[l], n);
      rejected[l] = std::uint16_t(std::min(replaced[l], 65535));
    }
  }
}

[[gnu::target_clones("avx2", "default")]] void SigmaMedianClipLanesPlain(
    std::uint16_t* v, int n, const std::pair<int, int>* network, std::size_t steps,
    std::uint16_t* result, int lanes, float* linear, std::uint16_t* rejected) {
  SigmaMedianClipLanesBody<false>(v, n, network, steps, result, lanes, linear, rejected);
}
[[gnu::target_clones("avx2", "default")]] void SigmaMedianClipLanesExtras(
    std::uint16_t* v, int n, const std::pair<int, int>* network, std::size_t steps,
    std::uint16_t* result, int lanes, float* linear, std::uint16_t* rejected) {
  SigmaMedianClipLanesBody<true>(v, n, network, steps, result, lanes, linear, rejected);
}
template <bool Extras>
void SigmaMedianClipLanes(std::uint16_t* v, int n, const std::pair<int, int>* network,
                          std::size_t steps, std::uint16_t* result, int lanes, float* linear,
                          std::uint16_t* rejected) {
  if constexpr (Extras)
    SigmaMedianClipLanesExtras(v, n, network, steps, result, lanes, linear, rejected);
  else
    SigmaMedianClipLanesPlain(v, n, network, steps, result, lanes, linear, rejected);
}

}  // namespace

template <bool Extras>
void SlabReducer::ReduceBlock(const std::uint16_t* slab, std::size_t stride, std::size_t first,
                              int lanes, std::uint16_t* out, float* linear,
                              std::uint16_t* rejected) {
  constexpr int L = Lanes;
  const int n = frames_;
  std::uint16_t* v = block_.data();
  for (int f = 0; f < n; ++f) {
    const std::uint16_t* row = slab + std::size_t(f) * stride + first;
    std::uint16_t* lane = v + std::size_t(f) * L;
    std::memcpy(lane, row, std::size_t(lanes) * sizeof(std::uint16_t));
    if (lanes < L) std::fill(lane + lanes, lane + L, std::uint16_t(0));
  }
  SortLanes(v, network_.data(), network_.size());
  std::uint16_t* result = out + first;
  switch (method_) {
    case ReduceMethod::Median: {
      const int h = n / 2;
      const std::uint16_t* mid = v + std::size_t(h) * L;
      if (n % 2 == 1) {
        std::memcpy(result, mid, std::size_t(lanes) * sizeof(std::uint16_t));
        if constexpr (Extras) {
          for (int l = 0; l < lanes; ++l) linear[l] = float(mid[l]);
        }
      } else {
        const std::uint16_t* below = mid - L;
        for (int l = 0; l < lanes; ++l)
          result[l] = RoundedMeanOf(std::uint64_t(mid[l]) + below[l], 2);
        if constexpr (Extras) {
          // Exact: the sum of two samples and its half are floats.
          for (int l = 0; l < lanes; ++l) linear[l] = float(std::uint32_t(mid[l]) + below[l]) / 2;
        }
      }
      if constexpr (Extras) std::fill(rejected, rejected + lanes, std::uint16_t(0));
      break;
    }
    case ReduceMethod::SigmaClipping:
      SigmaClipLanes<Extras>(v, n, sums_.data(), squares_.data(), result, lanes, linear, rejected);
      break;
    case ReduceMethod::SigmaMedianClipping:
      SigmaMedianClipLanes<Extras>(v, n, network_.data(), network_.size(), result, lanes, linear,
                                   rejected);
      break;
    default:
      break;
  }
}

template <bool Extras>
void SlabReducer::ReduceAll(const std::uint16_t* slab, std::size_t stride, std::size_t positions,
                            std::uint16_t* out, const ReduceExtras& extras) {
  // The extras of one block, copied out to what was asked for.
  [[maybe_unused]] float linear[Lanes];
  [[maybe_unused]] std::uint16_t rejected[Lanes];
  for (std::size_t first = 0; first < positions; first += Lanes) {
    const int lanes = int(std::min<std::size_t>(Lanes, positions - first));
    if (method_ == ReduceMethod::Average) {
      if (frames_ <= 65536)
        AverageLanes<std::uint32_t, Extras>(slab, stride, first, lanes, frames_, out, linear);
      else
        AverageLanes<std::uint64_t, Extras>(slab, stride, first, lanes, frames_, out, linear);
      if constexpr (Extras) std::fill(rejected, rejected + lanes, std::uint16_t(0));
    } else {
      ReduceBlock<Extras>(slab, stride, first, lanes, out, linear, rejected);
    }
    if constexpr (Extras) {
      const std::size_t bytes = std::size_t(lanes);
      if (extras.Linear) std::memcpy(extras.Linear + first, linear, bytes * sizeof(float));
      if (extras.Rejected)
        std::memcpy(extras.Rejected + first, rejected, bytes * sizeof(std::uint16_t));
    }
  }
}

void SlabReducer::Reduce(const std::uint16_t* slab, std::size_t stride, std::size_t positions,
                         std::uint16_t* out) {
  ReduceAll<false>(slab, stride, positions, out, ReduceExtras{});
}

void SlabReducer::Reduce(const std::uint16_t* slab, std::size_t stride, std::size_t positions,
                         std::uint16_t* out, const ReduceExtras& extras) {
  ReduceAll<true>(slab, stride, positions, out, extras);
}

}  // namespace framestack
