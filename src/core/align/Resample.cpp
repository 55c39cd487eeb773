// Resampling a frame onto the reference grid: Lanczos-3 (clamped to the nearest pixels'
// range so it does not ring around stars), bilinear or nearest.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <immintrin.h>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "core/align/Align.h"
#include "core/base/Rounding.h"
#include "core/align/LanczosPositions.h"
#include "core/align/LanczosWeights.h"
#include "core/base/WorkerPool.h"
#include "core/io/IOGraphics.h"

namespace framestack {
namespace {

constexpr int kSteps = LanczosTable::kSteps;

// The three channels of a pixel side by side in one vector: each lane does exactly the
// scalar operations, in the same order, so the bits are those of a channel done alone. A grey
// frame's one channel is a plain float going through the same operations.
typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t Words4 __attribute__((vector_size(16)));

template <int C>
using Value = std::conditional_t<C == 1, float, Lanes>;

// The samples of a pixel as floats (exactly); three converted together, not one at a time.
template <int C>
inline Value<C> ToValue(const std::uint16_t* p) {
  if constexpr (C == 1)
    return float(*p);
  else
    return __builtin_convertvector((Words4{p[0], p[1], p[2], 0}), Lanes);
}

// The frame's samples as loaded: C interleaved 16-bit samples a pixel.
template <int C>
struct Source {
  const std::uint16_t* samples;  // frame row firstRow
  int width, height;
  int firstRow = 0;
  // For Lanczos: the pixels of the frame's block [lanesX, lanesX + lanesWidth) x [lanesY, ..)
  // as floats, which hold every tap of the result tile being done.
  const Value<C>* lanes = nullptr;
  int lanesX = 0, lanesY = 0, lanesWidth = 0;
  const Value<C>* LanesAt(int x, int y) const {
    return lanes + std::size_t(y - lanesY) * lanesWidth + (x - lanesX);
  }
  const std::uint16_t* At(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return samples + (std::size_t(y - firstRow) * width + x) * C;
  }
};

// Rounds a value already within 0 .. 65535 to the nearest integer, halves to even, as rint
// does: adding 2^23 leaves no bits below the unit, and the sum is rounded in the default
// round-to-nearest-even mode (the build never reassociates float arithmetic). No library
// call per sample.
inline std::uint16_t RoundClamped(float value) {
  return std::uint16_t((value + 8388608.0f) - 8388608.0f);
}

typedef float Pair __attribute__((vector_size(8)));

inline Lanes Load4(const float* p) {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline Pair Load2(const float* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One grey pixel away from the edges, its 6 x 6 taps from the block at base (rows stride
// apart). The taps of a row lie side by side, so the products are taken four and two at a
// time and the sums gathered by shuffles, each lane doing exactly one of the scalar operations
// of the definition, in its grouping: per row (w0 t0 + w1 t1) + (w2 t2 + w3 t3) + (w4 t4 +
// w5 t5), then the rows ((h0 + h1) + (h2 + h3)) + (h4 + h5) weighted the same way, then the
// clamp to the four nearest pixels and the rounding. Same bits, about half the instructions.
inline std::uint16_t InnerLanczosGrey(const float* base, int stride, const std::array<float, 6>& wx,
                                      const std::array<float, 6>& wy) {
  const Lanes w4 = Load4(wx.data());
  const Pair w2 = Load2(wx.data() + 4);
  const Lanes ww = __builtin_shufflevector(w2, w2, 0, 1, 0, 1);
  Lanes p[6];
  Lanes q[3];
  for (int j = 0; j < 6; ++j) p[j] = w4 * Load4(base + std::size_t(j) * stride);
  for (int j = 0; j < 3; ++j) {
    const Pair r0 = Load2(base + std::size_t(2 * j) * stride + 4);
    const Pair r1 = Load2(base + std::size_t(2 * j + 1) * stride + 4);
    q[j] = ww * __builtin_shufflevector(r0, r1, 0, 1, 2, 3);
  }
  // [w0 t0 + w1 t1, w2 t2 + w3 t3] of rows 2j and 2j + 1.
  Lanes s[3];
  for (int j = 0; j < 3; ++j)
    s[j] = __builtin_shufflevector(p[2 * j], p[2 * j + 1], 0, 2, 4, 6) +
           __builtin_shufflevector(p[2 * j], p[2 * j + 1], 1, 3, 5, 7);
  // Rows 0 .. 3: (w0 t0 + w1 t1) + (w2 t2 + w3 t3), then + (w4 t4 + w5 t5); rows 4 and 5 alone.
  const Lanes first = __builtin_shufflevector(s[0], s[1], 0, 2, 4, 6) +
                      __builtin_shufflevector(s[0], s[1], 1, 3, 5, 7);
  const Lanes third = __builtin_shufflevector(q[0], q[1], 0, 2, 4, 6) +
                      __builtin_shufflevector(q[0], q[1], 1, 3, 5, 7);
  const Lanes h0123 = first + third;
  const float h4 = (s[2][0] + s[2][1]) + (q[2][0] + q[2][1]);
  const float h5 = (s[2][2] + s[2][3]) + (q[2][2] + q[2][3]);
  const Lanes m = Load4(wy.data()) * h0123;
  const float sum = ((m[0] + m[1]) + (m[2] + m[3])) + (wy[4] * h4 + wy[5] * h5);
  const float* near = base + 2 * std::size_t(stride) + 2;
  const float a = near[0], b = near[1], c = near[stride], d = near[stride + 1];
  const float ab = a < b ? a : b, cd = c < d ? c : d, lo = ab < cd ? ab : cd;
  const float AB = a < b ? b : a, CD = c < d ? d : c, hi = AB < CD ? CD : AB;
  return RoundClamped(sum < lo ? lo : (hi < sum ? hi : sum));
}

// Four grey pixels of a row at once when the processor has AVX2, each pixel's six rows of
// taps read eight floats at a time (the two beyond its taps weighted by zeros) and the
// products of a row summed by horizontal adds: lane by lane exactly the operations of
// InnerLanczosGrey in its grouping, per row (w0 t0 + w1 t1) + (w2 t2 + w3 t3) + (w4 t4 + w5
// t5) (the zero products at most turn a zero's sign, which the rounding drops), the rows the
// same way with one pixel a lane, the clamp and the rounding. The same bits with a third of
// the shuffles. weights: kSteps + 1 rows of eight, the last two zero; the block holds eight
// floats beyond every tap.
__attribute__((target("avx2"))) inline void FourLanczosGrey(const float* block, int stride,
                                                     const float* weights,
                                                     const std::int32_t* offsets,
                                                     const std::int32_t* qx,
                                                     const std::int32_t* qy,
                                                     std::uint16_t* to) {
  const float* base[4];
  __m256 wx[4];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    base[l] = block + offsets[l];
    wx[l] = _mm256_loadu_ps(weights + std::size_t(qx[l]) * 8);
  }
  __m128 h[6];
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) {
    const std::ptrdiff_t row = std::ptrdiff_t(j) * stride;
    const __m256 p0 = _mm256_mul_ps(wx[0], _mm256_loadu_ps(base[0] + row));
    const __m256 p1 = _mm256_mul_ps(wx[1], _mm256_loadu_ps(base[1] + row));
    const __m256 p2 = _mm256_mul_ps(wx[2], _mm256_loadu_ps(base[2] + row));
    const __m256 p3 = _mm256_mul_ps(wx[3], _mm256_loadu_ps(base[3] + row));
    const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(p0, p1), _mm256_hadd_ps(p2, p3));
    h[j] = _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
  }
  __m128 wy[8];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    wy[l] = _mm_loadu_ps(weights + std::size_t(qy[l]) * 8);
    wy[l + 4] = _mm_loadu_ps(weights + std::size_t(qy[l]) * 8 + 4);
  }
  _MM_TRANSPOSE4_PS(wy[0], wy[1], wy[2], wy[3]);
  _MM_TRANSPOSE4_PS(wy[4], wy[5], wy[6], wy[7]);
  const __m128 m01 = _mm_add_ps(_mm_mul_ps(wy[0], h[0]), _mm_mul_ps(wy[1], h[1]));
  const __m128 m23 = _mm_add_ps(_mm_mul_ps(wy[2], h[2]), _mm_mul_ps(wy[3], h[3]));
  const __m128 m45 = _mm_add_ps(_mm_mul_ps(wy[4], h[4]), _mm_mul_ps(wy[5], h[5]));
  const __m128 sum = _mm_add_ps(_mm_add_ps(m01, m23), m45);
  // The four nearest taps (columns 2 and 3 of rows 2 and 3), one pixel a lane; they are
  // whole numbers, never NaN, so min and max are the definition's comparisons.
  __m128 low[4], high[4];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    const __m128 r2 = _mm_loadu_ps(base[l] + 2 * std::ptrdiff_t(stride));
    const __m128 r3 = _mm_loadu_ps(base[l] + 3 * std::ptrdiff_t(stride));
    low[l] = _mm_min_ps(r2, r3);
    high[l] = _mm_max_ps(r2, r3);
  }
  _MM_TRANSPOSE4_PS(low[0], low[1], low[2], low[3]);
  _MM_TRANSPOSE4_PS(high[0], high[1], high[2], high[3]);
  const __m128 lo = _mm_min_ps(low[2], low[3]), hi = _mm_max_ps(high[2], high[3]);
  // sum < lo ? lo : (hi < sum ? hi : sum), with those comparisons.
  __m128 v = _mm_blendv_ps(sum, hi, _mm_cmplt_ps(hi, sum));
  v = _mm_blendv_ps(v, lo, _mm_cmplt_ps(sum, lo));
  const __m128 magic = _mm_set1_ps(8388608.0f);
  v = _mm_sub_ps(_mm_add_ps(v, magic), magic);
  const __m128i words = _mm_cvttps_epi32(v);
  const __m128i packed = _mm_packus_epi32(words, words);
  std::memcpy(to, &packed, 8);
}

// A row's pixels [x, end) four at a time on AVX2: the four positions as the matrix gives
// them (the same double operations, four at once), and where all four lie on the footprint
// away from the frame's edges (where SampleLanczos takes InnerLanczosGrey), FourLanczosGrey;
// other groups through one(x), pixel by pixel. Returns the first pixel not done.
template <class One>
__attribute__((target("avx2"))) int LanczosGreyRow(const AffineMatrix& m, int y, int x, int end,
                                                   int frameWidth, int frameHeight,
                                                   const float* block, int blockX, int blockY,
                                                   int stride, const float* weights,
                                                   std::uint16_t* line, std::uint8_t* mask,
                                                   int lineX, One& one) {
  for (; x + 4 <= end; x += 4) {
    alignas(16) std::int32_t offsets[4], qx[4], qy[4];
    if (!FourLanczosPositions(m, y, x, frameWidth, frameHeight, blockX, blockY, stride, offsets,
                              qx, qy)) {
      for (int k = 0; k < 4; ++k) one(x + k);
      continue;
    }
    FourLanczosGrey(block, stride, weights, offsets, qx, qy, line + (x - lineX));
    std::memset(mask + (x - lineX), 1, 4);
  }
  return x;
}

template <int C>
void SampleLanczos(const Source<C>& s, double u, double v, std::uint16_t* to) {
  const LanczosTable& table = Lanczos();
  int ix = Floor(u), iy = Floor(v);
  // Fractions are in [0, 1): adding a half and truncating rounds them.
  int qx = int((u - ix) * kSteps + 0.5), qy = int((v - iy) * kSteps + 0.5);
  const std::array<float, 6>& wx = table.weights[qx];
  const std::array<float, 6>& wy = table.weights[qy];
  if constexpr (C == 1) {
    if (ix >= 2 && iy >= 2 && ix + 3 < s.width && iy + 3 < s.height) {
      to[0] = InnerLanczosGrey(s.LanesAt(ix - 2, iy - 2), s.lanesWidth, wx, wy);
      return;
    }
  } else if (ix >= 2 && iy >= 2 && ix + 3 < s.width && iy + 3 < s.height) {
    // Away from the edges: the taps straight from the rows, no clamping of indices, summed
    // as pairs, then pairs of pairs: short dependency chains keep the adders busy. A result
    // pixel always takes the same path, so its bits do not depend on anything else.
    const Value<C>* base = s.LanesAt(ix - 2, iy - 2);
    const float w0 = wx[0], w1 = wx[1], w2 = wx[2], w3 = wx[3], w4 = wx[4], w5 = wx[5];
    Value<C> h[6];
    for (int j = 0; j < 6; ++j) {
      const Value<C>* row = base + std::size_t(j) * s.lanesWidth;
      h[j] =
          (w0 * row[0] + w1 * row[1]) + (w2 * row[2] + w3 * row[3]) + (w4 * row[4] + w5 * row[5]);
    }
    Value<C> sum = ((wy[0] * h[0] + wy[1] * h[1]) + (wy[2] * h[2] + wy[3] * h[3])) +
                   (wy[4] * h[4] + wy[5] * h[5]);
    // Clamped to the four nearest pixels' range and rounded, every channel at once, as the
    // edge path below does one channel at a time.
    const Value<C>* near = s.LanesAt(ix, iy);
    Value<C> a = near[0], b2 = near[1], c = near[s.lanesWidth], d = near[s.lanesWidth + 1];
    Lanes ab = a < b2 ? a : b2, cd = c < d ? c : d, lo = ab < cd ? ab : cd;
    Lanes AB = a < b2 ? b2 : a, CD = c < d ? d : c, hi = AB < CD ? CD : AB;
    Lanes v = sum < lo ? lo : (hi < sum ? hi : sum);
    v = (v + 8388608.0f) - 8388608.0f;
    to[0] = std::uint16_t(v[0]);
    to[1] = std::uint16_t(v[1]);
    to[2] = std::uint16_t(v[2]);
    return;
  }
  float sum[C] = {};
  for (int j = 0; j < 6; ++j) {
    const std::uint16_t* p0 = s.At(ix - 2, iy - 2 + j);
    float h[C];
    for (int k = 0; k < C; ++k) h[k] = wx[0] * float(p0[k]);
    for (int i = 1; i < 6; ++i) {
      const std::uint16_t* p = s.At(ix - 2 + i, iy - 2 + j);
      for (int k = 0; k < C; ++k) h[k] += wx[i] * float(p[k]);
    }
    for (int k = 0; k < C; ++k) sum[k] += wy[j] * h[k];
  }
  const std::uint16_t* p00 = s.At(ix, iy);
  const std::uint16_t* p10 = s.At(ix + 1, iy);
  const std::uint16_t* p01 = s.At(ix, iy + 1);
  const std::uint16_t* p11 = s.At(ix + 1, iy + 1);
  for (int k = 0; k < C; ++k) {
    float lo = float(std::min({p00[k], p10[k], p01[k], p11[k]}));
    float hi = float(std::max({p00[k], p10[k], p01[k], p11[k]}));
    to[k] = RoundClamped(std::clamp(sum[k], lo, hi));
  }
}

template <int C>
void SampleBilinear(const Source<C>& s, double u, double v, std::uint16_t* to) {
  int ix = Floor(u), iy = Floor(v);
  double ax = u - ix, ay = v - iy;
  const std::uint16_t* p00 = s.At(ix, iy);
  const std::uint16_t* p10 = s.At(ix + 1, iy);
  const std::uint16_t* p01 = s.At(ix, iy + 1);
  const std::uint16_t* p11 = s.At(ix + 1, iy + 1);
  for (int k = 0; k < C; ++k) {
    double top = p00[k] * (1.0 - ax) + p10[k] * ax, bottom = p01[k] * (1.0 - ax) + p11[k] * ax;
    to[k] = RoundToSample(top * (1.0 - ay) + bottom * ay);
  }
}

// The result's rectangle [rx0, rx1) x [ry0, ry1) from the frame's rows from firstRow on (rows:
// frame row firstRow, which must hold every row the rectangle's taps reach); out: its pixels
// of C samples, stride pixels a row, from (rx0, ry0); footprint likewise, one entry a pixel.
// Each pixel's bits do not depend on the rectangle, the window or the threads.
template <int C>
void ResampleRect(const std::uint16_t* frame, int firstRow, int frameWidth, int frameHeight,
                  const AffineMatrix& matrix, Interpolation interpolation, int rx0, int ry0,
                  int rx1, int ry1, std::uint16_t* out, std::uint8_t* footprint, int stride,
                  WorkerPool* pool) {
  Lanczos();  // made once, before the threads need it
  // Tiles of the result: a rotated frame is read along slanted lines, and a tile's source
  // stays in the cache where a whole row's does not. For Lanczos the frame block under a
  // tile is converted to floats once (not 36 times a sample) into a small buffer that stays
  // in the cache, instead of the whole frame into a block of memory of 16 bytes a pixel.
  // Each pixel's value does not depend on the order or the tiles.
  // A grey tile's block of floats is a quarter of an RGB one's: larger tiles convert fewer
  // samples twice.
  constexpr int kTile = C == 1 ? 64 : 32;
  const bool avx2 = ProcessorHasAvx2();
  const float* weights = avx2 ? PaddedLanczosWeights().data() : nullptr;
  auto rows = [&](std::int64_t begin, std::int64_t end, int) {
    thread_local std::vector<Value<C>> block;
    Source<C> source{frame, frameWidth, frameHeight, firstRow};
    for (int y0 = ry0 + int(begin); y0 < ry0 + int(end); y0 += kTile) {
      const int y1 = std::min(ry0 + int(end), y0 + kTile);
      for (int x0 = rx0; x0 < rx1; x0 += kTile) {
        const int x1 = std::min(rx1, x0 + kTile);
        if (interpolation == Interpolation::Lanczos3) {
          // The frame pixels the tile's taps reach.
          const FrameBlock under = LanczosBlock(matrix, x0, y0, x1, y1, frameWidth, frameHeight);
          source.lanesX = under.X;
          source.lanesY = under.Y;
          source.lanesWidth = under.Width;
          const int blockHeight = under.Height;
          const std::size_t size = std::size_t(source.lanesWidth) * std::size_t(blockHeight);
          // Eight spare values past the block for the four-pixel kernel's wide reads.
          if (block.size() < size + 8) block.resize(size + 8);
          for (int by = 0; by < blockHeight; ++by) {
            const std::uint16_t* in =
                frame + (std::size_t(source.lanesY + by - firstRow) * frameWidth + source.lanesX) * C;
            Value<C>* to = block.data() + std::size_t(by) * source.lanesWidth;
            int bx = 0;
            if constexpr (C == 1) {
              // The frame's rows are read a short piece at a time, a row apart: the pieces
              // eight rows on are asked for ahead of their turn.
              if (by + 8 < blockHeight) {
                const char* ahead = reinterpret_cast<const char*>(in + 8 * std::size_t(frameWidth));
                for (int byte = 0; byte < source.lanesWidth * 2 + 64; byte += 64)
                  __builtin_prefetch(ahead + byte);
              }
              // Four samples converted at once.
              typedef std::uint16_t Samples4 __attribute__((vector_size(8)));
              for (; bx + 4 <= source.lanesWidth; bx += 4) {
                Samples4 four;
                std::memcpy(&four, in + bx, sizeof four);
                const Lanes converted = __builtin_convertvector(four, Lanes);
                std::memcpy(to + bx, &converted, sizeof converted);
              }
            }
            for (; bx < source.lanesWidth; ++bx) to[bx] = ToValue<C>(in + bx * C);
          }
          source.lanes = block.data();
        }
        for (int y = y0; y < y1; ++y) {
          std::uint16_t* line = out + std::size_t(y - ry0) * std::size_t(stride) * C;
          std::uint8_t* mask = footprint + std::size_t(y - ry0) * std::size_t(stride);
          auto one = [&](int x) {
            double u = matrix.X(x, y), v = matrix.Y(x, y);
            std::uint16_t* to = line + std::size_t(x - rx0) * C;
            if (!(u >= -0.5 && v >= -0.5 && u < frameWidth - 0.5 && v < frameHeight - 0.5)) {
              for (int k = 0; k < C; ++k) to[k] = 0;
              mask[x - rx0] = 0;
              return;
            }
            mask[x - rx0] = 1;
            switch (interpolation) {
              case Interpolation::Lanczos3:
                SampleLanczos<C>(source, u, v, to);
                break;
              case Interpolation::Bilinear:
                SampleBilinear<C>(source, u, v, to);
                break;
              case Interpolation::Nearest: {
                const std::uint16_t* p = source.At(Floor(u + 0.5), Floor(v + 0.5));
                for (int k = 0; k < C; ++k) to[k] = p[k];
                break;
              }
            }
          };
          int x = x0;
          if constexpr (C == 1) {
            // Four pixels at a time where all four lie on the footprint away from the
            // frame's edges (where SampleLanczos takes InnerLanczosGrey); other groups and
            // the rest of the row one pixel at a time.
            if (interpolation == Interpolation::Lanczos3 && avx2)
              x = LanczosGreyRow(matrix, y, x, x1, frameWidth, frameHeight,
                                 reinterpret_cast<const float*>(source.lanes), source.lanesX,
                                 source.lanesY, source.lanesWidth, weights, line, mask, rx0,
                                 one);
          }
          for (; x < x1; ++x) one(x);
        }
      }
    }
  };
  const int height = ry1 - ry0;
  if (pool != nullptr)
    pool->ParallelFor(height, kTile, pool->Threads(), rows);
  else
    for (int y = 0; y < height; y += kTile) rows(y, std::min(height, y + kTile), 0);
}

// out: width x height pixels of C samples; footprint: width x height.
template <int C>
void Resample(const std::uint16_t* frame, int frameWidth, int frameHeight,
              const AffineMatrix& matrix, Interpolation interpolation, int width, int height,
              std::uint16_t* out, std::uint8_t* footprint, WorkerPool* pool) {
  const std::size_t n = std::size_t(width) * std::size_t(height);
  if (matrix == AffineMatrix{} && frameWidth == width && frameHeight == height) {
    // The reference frame itself: every method gives the samples unchanged.
    std::copy(frame, frame + n * C, out);
    std::fill(footprint, footprint + n, std::uint8_t(1));
    return;
  }
  ResampleRect<C>(frame, 0, frameWidth, frameHeight, matrix, interpolation, 0, 0, width, height,
                  out, footprint, width, pool);
}

// Checks the sizes; false (out and footprint cleared where they can be) when nothing can be
// resampled.
bool Usable(std::size_t frameSamples, int frameWidth, int frameHeight, int channels, int width,
            int height, std::size_t outSamples, std::size_t footprintSize, std::uint16_t* out,
            std::uint8_t* footprint) {
  const std::size_t n = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  if (outSamples < n * channels || footprintSize < n) return false;
  if (frameWidth <= 0 || frameHeight <= 0 ||
      frameSamples < std::size_t(frameWidth) * std::size_t(frameHeight) * channels) {
    std::fill(out, out + n * channels, std::uint16_t(0));
    std::fill(footprint, footprint + n, std::uint8_t(0));
    return false;
  }
  return true;
}

}  // namespace

std::vector<Rgb16> FrameToRgb16(const TImgRec& image, const PixelBuffer& buffer) {
  const std::size_t n = std::size_t(image.Width) * std::size_t(image.Height);
  std::vector<Rgb16> out(n);
  const std::uint16_t* words = buffer.Words();
  if (image.Channels == 3 && buffer.Size() >= n * 6) {
    for (std::size_t i = 0; i < n; ++i) out[i] = {words[3 * i], words[3 * i + 1], words[3 * i + 2]};
  } else if (image.Channels == 1 && buffer.Size() >= n * 2) {
    for (std::size_t i = 0; i < n; ++i) out[i] = {words[i], words[i], words[i]};
  }
  return out;
}

void ResampleFrame(std::span<const Rgb16> frame, int frameWidth, int frameHeight,
                   const AffineMatrix& matrix, Interpolation interpolation, int width, int height,
                   std::span<Rgb16> out, std::span<std::uint8_t> footprint, WorkerPool* pool) {
  // An Rgb16 is its three samples side by side (6 bytes, no padding).
  const auto* samples = reinterpret_cast<const std::uint16_t*>(frame.data());
  auto* to = reinterpret_cast<std::uint16_t*>(out.data());
  if (!Usable(frame.size() * 3, frameWidth, frameHeight, 3, width, height, out.size() * 3,
              footprint.size(), to, footprint.data()))
    return;
  Resample<3>(samples, frameWidth, frameHeight, matrix, interpolation, width, height, to,
              footprint.data(), pool);
}

void ResampleSamples(const std::uint16_t* frame, std::size_t frameSamples, int frameWidth,
                     int frameHeight, int channels, const AffineMatrix& matrix,
                     Interpolation interpolation, int width, int height,
                     std::span<std::uint16_t> out, std::span<std::uint8_t> footprint,
                     WorkerPool* pool) {
  if (channels != 1 && channels != 3) return;
  if (!Usable(frame ? frameSamples : 0, frameWidth, frameHeight, channels, width, height,
              out.size(), footprint.size(), out.data(), footprint.data()))
    return;
  if (channels == 1)
    Resample<1>(frame, frameWidth, frameHeight, matrix, interpolation, width, height, out.data(),
                footprint.data(), pool);
  else
    Resample<3>(frame, frameWidth, frameHeight, matrix, interpolation, width, height, out.data(),
                footprint.data(), pool);
}

FrameRows ResampleWindowRows(const AffineMatrix& matrix, int x0, int y0, int columns, int rows,
                             int frameWidth, int frameHeight) {
  // Every tile's block of taps lies within the rectangle's (its corners' positions bound the
  // tile's), with two rows more either side for the rounding of the positions between them.
  const FrameBlock block =
      LanczosBlock(matrix, x0, y0, x0 + columns, y0 + rows, frameWidth, frameHeight);
  return {std::max(0, block.Y - 2), std::min(frameHeight, block.Y + block.Height + 2)};
}

void ResampleSamplesWindow(const std::uint16_t* window, int firstRow, int windowRows,
                           int frameWidth, int frameHeight, int channels,
                           const AffineMatrix& matrix, Interpolation interpolation, int width,
                           int height, int x0, int y0, int columns, int rows,
                           std::span<std::uint16_t> out, std::span<std::uint8_t> footprint) {
  const std::size_t n = std::size_t(std::max(columns, 0)) * std::size_t(std::max(rows, 0));
  const FrameRows needed =
      ResampleWindowRows(matrix, x0, y0, columns, rows, frameWidth, frameHeight);
  if ((channels != 1 && channels != 3) || out.size() < n * std::size_t(channels) ||
      footprint.size() < n || x0 < 0 || y0 < 0 || x0 + columns > width ||
      y0 + rows > height || frameWidth <= 0 || frameHeight <= 0 ||
      (needed.First < needed.End &&
       (firstRow > needed.First || firstRow + windowRows < needed.End)))
    throw std::invalid_argument("ResampleSamplesWindow: the window or the rectangle");
  if (n == 0) return;
  if (matrix == AffineMatrix{} && frameWidth == width && frameHeight == height) {
    // The reference frame itself: its samples unchanged, as ResampleSamples gives them.
    const std::size_t c = std::size_t(channels);
    for (int r = 0; r < rows; ++r)
      std::copy_n(window + (std::size_t(y0 + r - firstRow) * std::size_t(frameWidth) +
                            std::size_t(x0)) * c,
                  std::size_t(columns) * c, out.data() + std::size_t(r) * std::size_t(columns) * c);
    std::fill_n(footprint.data(), n, std::uint8_t(1));
    return;
  }
  if (channels == 1)
    ResampleRect<1>(window, firstRow, frameWidth, frameHeight, matrix, interpolation, x0, y0,
                    x0 + columns, y0 + rows, out.data(), footprint.data(), columns, nullptr);
  else
    ResampleRect<3>(window, firstRow, frameWidth, frameHeight, matrix, interpolation, x0, y0,
                    x0 + columns, y0 + rows, out.data(), footprint.data(), columns, nullptr);
}

bool InsideFrame(const AffineMatrix& matrix, int x, int y, int frameWidth, int frameHeight) {
  const double u = matrix.X(x, y), v = matrix.Y(x, y);
  return u >= -0.5 && v >= -0.5 && u < frameWidth - 0.5 && v < frameHeight - 0.5;
}

void ResampleLoadedFrame(const TImgRec& image, const PixelBuffer& buffer,
                         const AffineMatrix& matrix, Interpolation interpolation, int width,
                         int height, std::span<Rgb16> out, std::span<std::uint8_t> footprint,
                         WorkerPool* pool) {
  const std::size_t n = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  if (out.size() < n || footprint.size() < n) return;
  auto* to = reinterpret_cast<std::uint16_t*>(out.data());
  if (image.Channels == 3) {
    ResampleSamples(buffer.Words(), buffer.Size() / 2, image.Width, image.Height, 3, matrix,
                    interpolation, width, height, {to, n * 3}, footprint, pool);
    return;
  }
  if (image.Channels != 1) {
    std::fill(out.begin(), out.begin() + n, Rgb16{});
    std::fill(footprint.begin(), footprint.begin() + n, std::uint8_t(0));
    return;
  }
  // Grey: the one channel resampled into the last third of out, then spread over the three
  // channels from the front, where each pixel's three samples land at or before its grey one.
  std::span<std::uint16_t> grey(to + 2 * n, n);
  ResampleSamples(buffer.Words(), buffer.Size() / 2, image.Width, image.Height, 1, matrix,
                  interpolation, width, height, grey, footprint, pool);
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint16_t v = grey[k];
    out[k] = {v, v, v};
  }
}

}  // namespace framestack
