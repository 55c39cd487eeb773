#include "core/combine/reduce/RejectionLanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/combine/reduce/RejectionKernels.h"

namespace framestack {
namespace {

using Ints8 = std::int32_t __attribute__((vector_size(32)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Longs = std::int64_t __attribute__((vector_size(32)));
using Doubles = double __attribute__((vector_size(32)));
constexpr int kWidth = 4;                     // doubles (or 64-bit keys) a vector
constexpr int kGroups = FloatLanes / kWidth;  // vectors a row of the block
constexpr int kInts = 8;                      // 32-bit samples a vector

#define FS_LOAD(v, p) std::memcpy(&(v), (p), sizeof(v))
#define FS_STORE(p, v) std::memcpy((p), &(v), sizeof(v))

// The network on a block of 64-bit keys.
[[gnu::always_inline]] inline void SortKeys(std::int64_t* keys,
                                            const std::pair<int, int>* network,
                                            std::size_t steps) {
  for (std::size_t s = 0; s < steps; ++s) {
    std::int64_t* a = keys + std::size_t(network[s].first) * FloatLanes;
    std::int64_t* b = keys + std::size_t(network[s].second) * FloatLanes;
    for (int part = 0; part < FloatLanes; part += kWidth) {
      Longs x, y;
      FS_LOAD(x, a + part);
      FS_LOAD(y, b + part);
      const Longs before = x < y;
      const Longs low = before ? x : y;
      const Longs high = before ? y : x;
      FS_STORE(a + part, low);
      FS_STORE(b + part, high);
    }
  }
}

// Each sample's order key (FloatOrderKey) above its frame: one 64-bit key sorts by value and
// then by frame.
[[gnu::always_inline]] inline void KeysOf(const float* block, const std::int32_t* frames, int n,
                                          std::int64_t* keys) {
  for (std::size_t k = 0; k < std::size_t(n) * FloatLanes; k += kWidth) {
    Ints4 bits, frame;
    FS_LOAD(bits, block + k);
    FS_LOAD(frame, frames + k);
    bits ^= (bits >> 31) & 0x7fffffff;
    const Longs key = (__builtin_convertvector(bits, Longs) << 32) |
                      (__builtin_convertvector(frame, Longs) & 0xffffffff);
    FS_STORE(keys + k, key);
  }
}

// The samples and frames back from sorted keys.
[[gnu::always_inline]] inline void SamplesOf(const std::int64_t* keys, int n, float* block,
                                             std::int32_t* frames) {
  for (std::size_t k = 0; k < std::size_t(n) * FloatLanes; k += kWidth) {
    Longs key;
    FS_LOAD(key, keys + k);
    Ints4 bits = __builtin_convertvector(key >> 32, Ints4);
    bits ^= (bits >> 31) & 0x7fffffff;
    const Ints4 frame = __builtin_convertvector(key & 0xffffffff, Ints4);
    FS_STORE(block + k, bits);
    FS_STORE(frames + k, frame);
  }
}

}  // namespace

[[gnu::target_clones("avx2", "default")]] bool LoadLanes(const float* at, std::size_t stride,
                                                         int n, float* block,
                                                         std::int32_t* present) {
  constexpr int P = FloatLanes / kInts;
  const Ints8 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                           0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  const Ints8 infinity = magnitude & 0x7f800000;
  const Ints8 quiet = magnitude & 0x7fc00000;
  const Ints8 minusZero = ~magnitude;
  const Ints8 none = {};
  Ints8 counts[P];
  for (int p = 0; p < P; ++p) counts[p] = none;
  for (int f = 0; f < n; ++f) {
    const float* row = at + std::size_t(f) * stride;
    float* to = block + std::size_t(f) * FloatLanes;
    for (int p = 0; p < P; ++p) {
      Ints8 bits;
      FS_LOAD(bits, row + p * kInts);
      const Ints8 nan = (bits & magnitude) > infinity;
      bits = nan ? quiet : bits;
      bits = bits == minusZero ? none : bits;
      counts[p] += nan + 1;
      FS_STORE(to + p * kInts, bits);
    }
  }
  bool missing = false;
  for (int p = 0; p < P; ++p) {
    for (int k = 0; k < kInts; ++k) {
      present[p * kInts + k] = counts[p][k];
      missing |= counts[p][k] != n;
    }
  }
  return missing;
}

#if defined(__x86_64__)
namespace {

// SortLanesCarrying on AVX2 for up to 255 rows: the network orders the 32-bit keys of the
// samples (FloatOrderKey) and moves each sample's row, a byte, with it (one vector of bytes a
// row of the block; the swaps of a step's four key vectors packed into one byte mask, whose
// order of lanes every step shares), a third of the memory the 64-bit keys of value and frame
// move. A step swaps only a greater key below a smaller one, so equal keys (samples of the
// same bits) may end in any order of their frames; each run of them is then put in the order
// of its frames, which gives the order of value and frame of the 64-bit keys, bit for bit.
[[gnu::target("avx2")]] void SortLanesCarryingBytes(float* block, std::int32_t* frames, int n,
                                                    const std::pair<int, int>* network,
                                                    std::size_t steps, std::uint8_t* tags) {
  constexpr int L = FloatLanes;
  const __m256i sign = _mm256_set1_epi32(0x7fffffff);
  const std::size_t count = std::size_t(n) * L;
  for (std::size_t at = 0; at < count; at += 8) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + at));
    x = _mm256_xor_si256(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), sign));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block + at), x);
  }
  for (int f = 0; f < n; ++f) std::memset(tags + std::size_t(f) * L, f, L);
  for (std::size_t s = 0; s < steps; ++s) {
    float* a = block + std::size_t(network[s].first) * L;
    float* b = block + std::size_t(network[s].second) * L;
    __m256i swap[4];
    for (int part = 0; part < 4; ++part) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + part * 8));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + part * 8));
      swap[part] = _mm256_cmpgt_epi32(x, y);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + part * 8), _mm256_min_epi32(x, y));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + part * 8), _mm256_max_epi32(x, y));
    }
    const __m256i mask = _mm256_packs_epi16(_mm256_packs_epi32(swap[0], swap[1]),
                                            _mm256_packs_epi32(swap[2], swap[3]));
    std::uint8_t* ta = tags + std::size_t(network[s].first) * L;
    std::uint8_t* tb = tags + std::size_t(network[s].second) * L;
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ta));
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(ta), _mm256_blendv_epi8(u, v, mask));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(tb), _mm256_blendv_epi8(v, u, mask));
  }
  // The byte of lane l in a row of tags (the packs' order: four lanes of each key vector,
  // then the next four of each).
  const auto byteOf = [](int l) { return (l % 8 < 4 ? 0 : 16) + (l / 8) * 4 + l % 4; };
  // Runs of equal keys, lane by lane where a lane has any, put in the order of their frames.
  __m256i ties[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                     _mm256_setzero_si256()};
  for (int f = 0; f + 1 < n; ++f)
    for (int part = 0; part < 4; ++part) {
      const __m256i x =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + std::size_t(f) * L + part * 8));
      const __m256i y = _mm256_loadu_si256(
          reinterpret_cast<const __m256i*>(block + std::size_t(f + 1) * L + part * 8));
      ties[part] = _mm256_or_si256(ties[part], _mm256_cmpeq_epi32(x, y));
    }
  for (int part = 0; part < 4; ++part) {
    int lanes = _mm256_movemask_ps(_mm256_castsi256_ps(ties[part]));
    while (lanes) {
      const int l = part * 8 + __builtin_ctz(unsigned(lanes));
      lanes &= lanes - 1;
      const float* c = block + l;
      std::uint8_t* t = tags + byteOf(l);
      for (int f = 1; f < n; ++f) {
        std::int32_t key, previous;
        std::memcpy(&key, c + std::size_t(f) * L, sizeof key);
        std::memcpy(&previous, c + std::size_t(f - 1) * L, sizeof previous);
        if (key != previous) continue;
        // Insert row f's frame among the run before it.
        const std::uint8_t frame = t[std::size_t(f) * L];
        int g = f - 1;
        for (; g >= 0; --g) {
          std::int32_t other;
          std::memcpy(&other, c + std::size_t(g) * L, sizeof other);
          if (other != key || t[std::size_t(g) * L] <= frame) break;
          t[std::size_t(g + 1) * L] = t[std::size_t(g) * L];
        }
        t[std::size_t(g + 1) * L] = frame;
      }
    }
  }
  // The samples back from their keys; the frames widened, lanes in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int f = 0; f < n; ++f) {
    float* row = block + std::size_t(f) * L;
    for (int part = 0; part < 4; ++part) {
      __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + part * 8));
      x = _mm256_xor_si256(x, _mm256_and_si256(_mm256_srai_epi32(x, 31), sign));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + part * 8), x);
    }
    const __m256i t = _mm256_permutevar8x32_epi32(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tags + std::size_t(f) * L)), order);
    std::int32_t* to = frames + std::size_t(f) * L;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to),
                        _mm256_cvtepu8_epi32(_mm256_castsi256_si128(t)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 8),
                        _mm256_cvtepu8_epi32(_mm_srli_si128(_mm256_castsi256_si128(t), 8)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 16),
                        _mm256_cvtepu8_epi32(_mm256_extracti128_si256(t, 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + 24),
                        _mm256_cvtepu8_epi32(_mm_srli_si128(_mm256_extracti128_si256(t, 1), 8)));
  }
}

}  // namespace
#endif

void SortLanesCarrying(float* block, std::int32_t* frames, int n,
                       const std::pair<int, int>* network, std::size_t steps,
                       std::int64_t* keys) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && n <= 255) {
    SortLanesCarryingBytes(block, frames, n, network, steps,
                           reinterpret_cast<std::uint8_t*>(keys));
    return;
  }
#endif
  SortLanesCarryingKeys(block, frames, n, network, steps, keys);
}

[[gnu::target_clones("avx2", "default")]] void SortLanesCarryingKeys(
    float* block, std::int32_t* frames, int n, const std::pair<int, int>* network,
    std::size_t steps, std::int64_t* keys) {
  // Each sample's frame is its row.
  for (int f = 0; f < n; ++f) {
    const Ints4 row = {f, f, f, f};
    for (int part = 0; part < FloatLanes; part += kWidth)
      FS_STORE(frames + std::size_t(f) * FloatLanes + std::size_t(part), row);
  }
  KeysOf(block, frames, n, keys);
  SortKeys(keys, network, steps);
  SamplesOf(keys, n, block, frames);
}

// The line y = a + b r over each lane's kept samples (r their rank among the kept), in the
// operations of the position alone: every sum in row order, 0.0 added for a row not kept
// (a sum that starts at +0 is never -0, so that leaves it as it is). Each group of lanes
// makes its own passes.
[[gnu::target_clones("avx2", "default")]] void LinearFitLanes(
    const float* block, int n, const std::int32_t* present, double kappaLow, double kappaHigh,
    int passes, bool converge, double* d, std::int64_t* kept, std::int32_t* low,
    std::int32_t* high) {
  constexpr int L = FloatLanes;
  for (std::size_t k = 0; k < std::size_t(n) * L; ++k) d[k] = double(block[k]);
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  const Doubles one = {1.0, 1.0, 1.0, 1.0};
  const Doubles kL = {kappaLow, kappaLow, kappaLow, kappaLow};
  const Doubles kH = {kappaHigh, kappaHigh, kappaHigh, kappaHigh};
  for (int g = 0; g < kGroups; ++g) {
    int keptCount[kWidth];
    bool going[kWidth];
    int rows = 0;
    for (int w = 0; w < kWidth; ++w) {
      const int l = g * kWidth + w;
      keptCount[w] = present[l];
      going[w] = present[l] >= FewestForLinearFit;
      low[l] = high[l] = 0;
      rows = std::max(rows, present[l]);
    }
    for (int f = 0; f < n; ++f)
      for (int w = 0; w < kWidth; ++w)
        kept[std::size_t(f) * L + std::size_t(g * kWidth + w)] =
            f < present[g * kWidth + w] ? -1 : 0;
    for (int pass = 0; pass < passes; ++pass) {
      bool any = false;
      for (int w = 0; w < kWidth; ++w) {
        if (going[w] && converge && pass > 0 && keptCount[w] <= FewestKeptToGoOn)
          going[w] = false;
        any |= going[w];
      }
      if (!any) break;
      Doubles k = zero;
      for (int w = 0; w < kWidth; ++w) k[w] = double(keptCount[w]);
      const Doubles meanRank = (k - 1) / 2;
      Doubles sumY = zero;
      for (int f = 0; f < rows; ++f) {
        Doubles y;
        Longs K;
        FS_LOAD(y, d + std::size_t(f) * L + g * kWidth);
        FS_LOAD(K, kept + std::size_t(f) * L + g * kWidth);
        sumY += K ? y : zero;
      }
      const Doubles meanY = sumY / k;
      Doubles sxy = zero, sxx = zero, r = zero;
      for (int f = 0; f < rows; ++f) {
        Doubles y;
        Longs K;
        FS_LOAD(y, d + std::size_t(f) * L + g * kWidth);
        FS_LOAD(K, kept + std::size_t(f) * L + g * kWidth);
        const Doubles dr = r - meanRank;
        sxy += K ? dr * (y - meanY) : zero;
        sxx += K ? dr * dr : zero;
        r += K ? one : zero;
      }
      const Doubles slope = sxx > zero ? sxy / sxx : zero;
      const Doubles intercept = meanY - slope * meanRank;
      Doubles squares = zero;
      r = zero;
      for (int f = 0; f < rows; ++f) {
        Doubles y;
        Longs K;
        FS_LOAD(y, d + std::size_t(f) * L + g * kWidth);
        FS_LOAD(K, kept + std::size_t(f) * L + g * kWidth);
        const Doubles x = y - (intercept + slope * r);
        squares += K ? x * x : zero;
        r += K ? one : zero;
      }
      const Doubles variance = squares / k;
      Doubles sigma = zero;
      for (int w = 0; w < kWidth; ++w) sigma[w] = std::sqrt(variance[w]);
      const Doubles lowSpan = kL * sigma;
      const Doubles highSpan = kH * sigma;
      Longs lows = {0, 0, 0, 0}, highs = {0, 0, 0, 0};
      r = zero;
      for (int f = 0; f < rows; ++f) {
        Doubles y;
        Longs K;
        FS_LOAD(y, d + std::size_t(f) * L + g * kWidth);
        FS_LOAD(K, kept + std::size_t(f) * L + g * kWidth);
        const Doubles line = intercept + slope * r;
        const Longs below = K & (y < line - lowSpan);
        const Longs above = K & ~below & (y > line + highSpan);
        lows -= below;
        highs -= above;
        r += K ? one : zero;
      }
      // The lanes whose pass rejects some but not all of their kept samples drop them.
      Longs drops = {0, 0, 0, 0};
      bool anyDrop = false;
      for (int w = 0; w < kWidth; ++w) {
        if (!going[w]) continue;
        const int rejected = int(lows[w] + highs[w]);
        if (rejected == 0 || rejected == keptCount[w]) {
          going[w] = false;
          continue;
        }
        drops[w] = -1;
        anyDrop = true;
        low[g * kWidth + w] += int(lows[w]);
        high[g * kWidth + w] += int(highs[w]);
        keptCount[w] -= rejected;
      }
      if (!anyDrop) break;
      r = zero;
      for (int f = 0; f < rows; ++f) {
        Doubles y;
        Longs K;
        FS_LOAD(y, d + std::size_t(f) * L + g * kWidth);
        FS_LOAD(K, kept + std::size_t(f) * L + g * kWidth);
        const Doubles line = intercept + slope * r;
        const Longs out = K & ((y < line - lowSpan) | (y > line + highSpan));
        r += K ? one : zero;
        K &= ~(out & drops);
        FS_STORE(kept + std::size_t(f) * L + g * kWidth, K);
      }
    }
  }
}

[[gnu::target_clones("avx2", "default")]] void SigmaMedianLanes(
    float* block, std::int32_t* frames, int n, const std::int32_t* present,
    const std::pair<int, int>* network, std::size_t steps, std::int64_t* keys, double kappaLow,
    double kappaHigh, int passes, std::int32_t* low, std::int32_t* high) {
  constexpr int L = FloatLanes;
  bool going[L];
  for (int l = 0; l < L; ++l) {
    going[l] = present[l] >= FewestKeptToGoOn;
    low[l] = high[l] = 0;
  }
  for (int pass = 0; pass < passes; ++pass) {
    bool changed = false;
    for (int l = 0; l < L; ++l) {
      if (!going[l]) continue;
      const int k = present[l];
      const float* c = block + l;
      const int h = k / 2;
      const double upper = double(c[std::size_t(h) * L]);
      const double m =
          k % 2 == 1 ? upper : (double(c[std::size_t(h - 1) * L]) + upper) / 2;
      double squares = 0;
      for (int f = 0; f < k; ++f) {
        const double d = double(c[std::size_t(f) * L]) - m;
        squares += d * d;
      }
      const double dev = std::sqrt(squares / double(k));
      const double lower = m - kappaLow * dev;
      const double top = m + kappaHigh * dev;
      // The median of floats may lie between two of them; as a sample it is the float nearest.
      const float median = float(m);
      float* r = block + l;
      int below = 0, above = 0;
      for (int f = 0; f < k; ++f) {
        const double v = double(r[std::size_t(f) * L]);
        if (v < lower) {
          r[std::size_t(f) * L] = median;
          ++below;
        } else if (v > top) {
          r[std::size_t(f) * L] = median;
          ++above;
        }
      }
      if (below + above == 0) {
        going[l] = false;
        continue;
      }
      low[l] += below;
      high[l] += above;
      changed = true;
    }
    if (!changed) break;
    if (frames) {
      // The frames as they stand, each row's carried along again.
      KeysOf(block, frames, n, keys);
      SortKeys(keys, network, steps);
      SamplesOf(keys, n, block, frames);
    } else {
      SortFloatLanes(block, n, network, steps);
    }
  }
}

[[gnu::target_clones("avx2", "default")]] void MeanOfKeptLanes(const double* values,
                                                               const std::int64_t* kept, int n,
                                                               float* mean) {
  constexpr int L = FloatLanes;
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  const Doubles one = {1.0, 1.0, 1.0, 1.0};
  for (int g = 0; g < kGroups; ++g) {
    Doubles sum = zero, total = zero;
    for (int f = 0; f < n; ++f) {
      const std::size_t at = std::size_t(f) * L + std::size_t(g * kWidth);
      Doubles x;
      Longs K;
      FS_LOAD(x, values + at);
      FS_LOAD(K, kept + at);
      sum += K ? x : zero;
      total += K ? one : zero;
    }
    const Doubles m = sum / total;
    for (int w = 0; w < kWidth; ++w) mean[g * kWidth + w] = float(m[w]);
  }
}

[[gnu::target_clones("avx2", "default")]] void WeightedMeanLanes(
    const double* values, const std::int32_t* rows, const double* const* weightOf,
    const std::int32_t* lo, const std::int32_t* hi, const std::int64_t* kept,
    int n, float* mean) {
  constexpr int L = FloatLanes;
  const Doubles zero = {0.0, 0.0, 0.0, 0.0};
  for (int g = 0; g < kGroups; ++g) {
    Longs from = {0, 0, 0, 0}, to = {0, 0, 0, 0};
    int first = kept ? 0 : n, last = kept ? n : 0;
    for (int w = 0; w < kWidth && !kept; ++w) {
      from[w] = lo[g * kWidth + w];
      to[w] = hi[g * kWidth + w];
      first = std::min(first, lo[g * kWidth + w]);
      last = std::max(last, hi[g * kWidth + w]);
    }
    const double* const* of = weightOf + g * kWidth;
    Doubles sum = zero, total = zero;
    for (int f = first; f < last; ++f) {
      const std::size_t at = std::size_t(f) * L + std::size_t(g * kWidth);
      Doubles x;
      FS_LOAD(x, values + at);
      // Built whole: four stores and one wide load of them would wait on each other.
      const std::int32_t* r = rows + at;
      const Doubles weight = {of[0][r[0]], of[1][r[1]], of[2][r[2]], of[3][r[3]]};
      Longs in;
      if (kept) {
        FS_LOAD(in, kept + at);
      } else {
        const Longs row = {f, f, f, f};
        in = (row >= from) & (row < to);
      }
      sum += in ? weight * x : zero;
      total += in ? weight : zero;
    }
    const Doubles m = sum / total;
    for (int w = 0; w < kWidth; ++w) mean[g * kWidth + w] = float(m[w]);
  }
}

#undef FS_STORE
#undef FS_LOAD

}  // namespace framestack
