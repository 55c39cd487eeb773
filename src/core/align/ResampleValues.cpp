#include "core/align/ResampleValues.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <immintrin.h>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

#include "core/align/LanczosPositions.h"
#include "core/align/LanczosWeights.h"
#include "core/base/WorkerPool.h"

namespace framestack {
namespace {

constexpr int kSteps = LanczosTable::kSteps;

// The channels of a pixel side by side: each lane does exactly the scalar operations.
typedef float Lanes __attribute__((vector_size(16)));

template <int C>
using Value = std::conditional_t<C == 1, float, Lanes>;

inline bool Finite(float v) {
  return std::abs(v) <= std::numeric_limits<float>::max();
}

template <int C>
struct Source {
  const float* values;  // frame row firstRow
  int width, height;
  int firstRow = 0;
  // For Lanczos away from the edges: the pixels of a block of the frame as Value<C>, rows
  // lanesWidth apart (a grey frame's own rows).
  const Value<C>* lanes = nullptr;
  int lanesX = 0, lanesY = 0, lanesWidth = 0;
  const Value<C>* LanesAt(int x, int y) const {
    return lanes + std::size_t(y - lanesY) * std::size_t(lanesWidth) + std::size_t(x - lanesX);
  }
  const float* At(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return values + (std::size_t(y - firstRow) * std::size_t(width) + std::size_t(x)) * C;
  }
};

template <int C>
void Nearest(const Source<C>& s, double u, double v, float* to) {
  const float* p = s.At(Floor(u + 0.5), Floor(v + 0.5));
  for (int k = 0; k < C; ++k) to[k] = p[k];
}

template <int C>
void SampleLanczos(const Source<C>& s, double u, double v, float* to) {
  const LanczosTable& table = Lanczos();
  const int ix = Floor(u), iy = Floor(v);
  const int qx = int((u - ix) * kSteps + 0.5), qy = int((v - iy) * kSteps + 0.5);
  const std::array<float, 6>& wx = table.weights[qx];
  const std::array<float, 6>& wy = table.weights[qy];
  float result[C];
  if (ix >= 2 && iy >= 2 && ix + 3 < s.width && iy + 3 < s.height) {
    // Away from the edges: each row's taps in pairs, then pairs of pairs.
    const Value<C>* base = s.LanesAt(ix - 2, iy - 2);
    const float w0 = wx[0], w1 = wx[1], w2 = wx[2], w3 = wx[3], w4 = wx[4], w5 = wx[5];
    Value<C> h[6];
    for (int j = 0; j < 6; ++j) {
      const Value<C>* row = base + std::size_t(j) * std::size_t(s.lanesWidth);
      h[j] =
          (w0 * row[0] + w1 * row[1]) + (w2 * row[2] + w3 * row[3]) + (w4 * row[4] + w5 * row[5]);
    }
    const Value<C> sum = ((wy[0] * h[0] + wy[1] * h[1]) + (wy[2] * h[2] + wy[3] * h[3])) +
                         (wy[4] * h[4] + wy[5] * h[5]);
    const Value<C>* near = s.LanesAt(ix, iy);
    const Value<C> a = near[0], b = near[1], c = near[s.lanesWidth], d = near[s.lanesWidth + 1];
    const Value<C> ab = a < b ? a : b, cd = c < d ? c : d, lo = ab < cd ? ab : cd;
    const Value<C> AB = a < b ? b : a, CD = c < d ? d : c, hi = AB < CD ? CD : AB;
    const Value<C> clamped = sum < lo ? lo : (hi < sum ? hi : sum);
    if constexpr (C == 1) {
      result[0] = clamped;
    } else {
      for (int k = 0; k < C; ++k) result[k] = clamped[k];
    }
  } else {
    // Near the edges: the taps one by one, indices clamped to the frame.
    float sum[C] = {};
    for (int j = 0; j < 6; ++j) {
      const float* p0 = s.At(ix - 2, iy - 2 + j);
      float h[C];
      for (int k = 0; k < C; ++k) h[k] = wx[0] * p0[k];
      for (int i = 1; i < 6; ++i) {
        const float* p = s.At(ix - 2 + i, iy - 2 + j);
        for (int k = 0; k < C; ++k) h[k] += wx[i] * p[k];
      }
      for (int k = 0; k < C; ++k) sum[k] += wy[j] * h[k];
    }
    const float* p00 = s.At(ix, iy);
    const float* p10 = s.At(ix + 1, iy);
    const float* p01 = s.At(ix, iy + 1);
    const float* p11 = s.At(ix + 1, iy + 1);
    for (int k = 0; k < C; ++k) {
      const float lo = std::min({p00[k], p10[k], p01[k], p11[k]});
      const float hi = std::max({p00[k], p10[k], p01[k], p11[k]});
      result[k] = sum[k] < lo ? lo : (hi < sum[k] ? hi : sum[k]);
    }
  }
  // A missing or infinite tap makes the sum so; the nearest pixel's value keeps it in place.
  bool finite = true;
  for (int k = 0; k < C; ++k) finite = finite && Finite(result[k]);
  if (!finite) {
    float nearest[C];
    Nearest<C>(s, u, v, nearest);
    for (int k = 0; k < C; ++k)
      if (!Finite(result[k])) result[k] = nearest[k];
  }
  for (int k = 0; k < C; ++k) to[k] = result[k];
}

// Four grey pixels of a row at once when the processor has AVX2, lane by lane exactly the
// operations of SampleLanczos's path away from the edges. Each pixel's six rows of taps are read
// eight floats at a time and multiplied by its weights (rows of eight, the last two unused);
// the products of a row are summed by horizontal adds in the grouping (w0 t0 + w1 t1) + (w2 t2 +
// w3 t3) + (w4 t4 + w5 t5), the two products beyond the taps replaced by -0 first, which adds
// nothing to any value (not even to a -0, and whatever the two samples hold); then the rows
// ((h0 + h1) + (h2 + h3)) + (h4 + h5) weighted the same way, one pixel a lane, and the clamp to
// the four nearest pixels with the scalar comparisons (minps(a, b) is a < b ? a : b, maxps(b,
// a) is a < b ? b : a, NaN and signed zeros included). Returns the lanes whose result is not
// finite, which the caller does again one by one (they take the nearest pixel's value).
__attribute__((target("avx2"))) inline int FourLanczosGrey(const float* const* base,
                                                          std::ptrdiff_t stride,
                                                          const float* weights,
                                                          const std::int32_t* qx,
                                                          const std::int32_t* qy, float* to) {
  __m256 wx[4];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) wx[l] = _mm256_loadu_ps(weights + std::size_t(qx[l]) * 8);
  const __m256 negativeZero = _mm256_set1_ps(-0.0f);
  __m128 h[6];
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) {
    const std::ptrdiff_t row = std::ptrdiff_t(j) * stride;
    const __m256 p0 = _mm256_mul_ps(wx[0], _mm256_loadu_ps(base[0] + row));
    const __m256 p1 = _mm256_mul_ps(wx[1], _mm256_loadu_ps(base[1] + row));
    const __m256 p2 = _mm256_mul_ps(wx[2], _mm256_loadu_ps(base[2] + row));
    const __m256 p3 = _mm256_mul_ps(wx[3], _mm256_loadu_ps(base[3] + row));
    // [p0 01, p0 23, p1 01, p1 23, p0 45, p0 67, p1 45, p1 67]: the pairs beyond the taps
    // (lanes 5 and 7) become -0.
    const __m256 s01 = _mm256_blend_ps(_mm256_hadd_ps(p0, p1), negativeZero, 0xA0);
    const __m256 s23 = _mm256_blend_ps(_mm256_hadd_ps(p2, p3), negativeZero, 0xA0);
    const __m256 t = _mm256_hadd_ps(s01, s23);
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
  // The four nearest taps: a, b of row 2 and c, d of row 3 (columns 2 and 3), a pixel a lane.
  __m128 r2[4], r3[4];
#pragma GCC unroll 4
  for (int l = 0; l < 4; ++l) {
    r2[l] = _mm_loadu_ps(base[l] + 2 * stride);
    r3[l] = _mm_loadu_ps(base[l] + 3 * stride);
  }
  _MM_TRANSPOSE4_PS(r2[0], r2[1], r2[2], r2[3]);
  _MM_TRANSPOSE4_PS(r3[0], r3[1], r3[2], r3[3]);
  const __m128 a = r2[2], b = r2[3], c = r3[2], d = r3[3];
  const __m128 lo = _mm_min_ps(_mm_min_ps(a, b), _mm_min_ps(c, d));
  const __m128 hi = _mm_max_ps(_mm_max_ps(d, c), _mm_max_ps(b, a));
  // sum < lo ? lo : (hi < sum ? hi : sum), with those comparisons.
  __m128 v = _mm_blendv_ps(sum, hi, _mm_cmplt_ps(hi, sum));
  v = _mm_blendv_ps(v, lo, _mm_cmplt_ps(sum, lo));
  _mm_storeu_ps(to, v);
  const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
  const __m128 finite =
      _mm_cmp_ps(magnitude, _mm_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ);
  return ~_mm_movemask_ps(finite) & 15;
}

// A grey row's pixels [x, end) four at a time on AVX2: the four positions as the matrix gives
// them (the same double operations, four at once), and where all four lie away from the
// frame's edges (where SampleLanczos takes its inner path), FourLanczosGrey; other groups, and
// the pixels whose result is not finite, through one(x), pixel by pixel. block: the frame's
// pixels [blockX, blockX + stride) x [blockY, ..) under the tile, with eight floats to spare
// past it. Returns the first pixel not done.
template <class One>
__attribute__((target("avx2"))) int LanczosGreyRow(const AffineMatrix& m, int y, int x, int end,
                                                   int frameWidth, int frameHeight,
                                                   const float* block, int blockX, int blockY,
                                                   int stride, const float* weights, float* line,
                                                   int lineX, One& one) {
  for (; x + 4 <= end; x += 4) {
    alignas(16) std::int32_t offsets[4], qx[4], qy[4];
    if (!FourLanczosPositions(m, y, x, frameWidth, frameHeight, blockX, blockY, stride, offsets,
                              qx, qy)) {
      for (int k = 0; k < 4; ++k) one(x + k);
      continue;
    }
    const float* base[4];
    for (int l = 0; l < 4; ++l) base[l] = block + offsets[l];
    const int redo = FourLanczosGrey(base, stride, weights, qx, qy, line + (x - lineX));
    if (redo != 0)
      for (int k = 0; k < 4; ++k)
        if (redo & (1 << k)) one(x + k);
  }
  return x;
}

// Four floats from a in the low half, four from b in the high half.
__attribute__((target("avx2"))) inline __m256 Both(const float* a, const float* b) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(a)), _mm_loadu_ps(b), 1);
}

// Two RGB pixels at once when the processor has AVX2, a pixel's four lanes (its three
// channels and a zero) in each half of a vector: lane by lane exactly the operations of
// SampleLanczos's path away from the edges, for both pixels at once. p, q: the pixels' blocks
// of taps (rows stride apart); wp, wq and vp, vq: their rows of eight weights across and down.
// Returns which of the two pixels have a result not finite (bits 0 and 1), which the caller
// does again one by one (they take the nearest pixel's values).
__attribute__((target("avx2"))) inline int TwoLanczosRgb(const float* p, const float* q,
                                                        std::ptrdiff_t stride, const float* wp,
                                                        const float* wq, const float* vp,
                                                        const float* vq, float* to) {
  // Each weight spread over its pixel's four lanes.
  const __m256 x03 = Both(wp, wq), x45 = Both(wp + 4, wq + 4);
  const __m256 y03 = Both(vp, vq), y45 = Both(vp + 4, vq + 4);
  const __m256 w0 = _mm256_permute_ps(x03, 0x00), w1 = _mm256_permute_ps(x03, 0x55),
               w2 = _mm256_permute_ps(x03, 0xAA), w3 = _mm256_permute_ps(x03, 0xFF),
               w4 = _mm256_permute_ps(x45, 0x00), w5 = _mm256_permute_ps(x45, 0x55);
  __m256 h[6], a, b, c, d;
#pragma GCC unroll 6
  for (int j = 0; j < 6; ++j) {
    const std::ptrdiff_t row = std::ptrdiff_t(j) * stride * 4;
    const float* pr = p + row;
    const float* qr = q + row;
    const __m256 t0 = Both(pr, qr), t1 = Both(pr + 4, qr + 4), t2 = Both(pr + 8, qr + 8),
                 t3 = Both(pr + 12, qr + 12), t4 = Both(pr + 16, qr + 16),
                 t5 = Both(pr + 20, qr + 20);
    h[j] = _mm256_add_ps(
        _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(w0, t0), _mm256_mul_ps(w1, t1)),
                      _mm256_add_ps(_mm256_mul_ps(w2, t2), _mm256_mul_ps(w3, t3))),
        _mm256_add_ps(_mm256_mul_ps(w4, t4), _mm256_mul_ps(w5, t5)));
    if (j == 2) a = t2, b = t3;
    if (j == 3) c = t2, d = t3;
  }
  const __m256 v0 = _mm256_permute_ps(y03, 0x00), v1 = _mm256_permute_ps(y03, 0x55),
               v2 = _mm256_permute_ps(y03, 0xAA), v3 = _mm256_permute_ps(y03, 0xFF),
               v4 = _mm256_permute_ps(y45, 0x00), v5 = _mm256_permute_ps(y45, 0x55);
  const __m256 sum = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(v0, h[0]), _mm256_mul_ps(v1, h[1])),
                    _mm256_add_ps(_mm256_mul_ps(v2, h[2]), _mm256_mul_ps(v3, h[3]))),
      _mm256_add_ps(_mm256_mul_ps(v4, h[4]), _mm256_mul_ps(v5, h[5])));
  // minps(a, b) is a < b ? a : b and maxps(b, a) is a < b ? b : a, NaN and signed zeros
  // included.
  const __m256 lo = _mm256_min_ps(_mm256_min_ps(a, b), _mm256_min_ps(c, d));
  const __m256 hi = _mm256_max_ps(_mm256_max_ps(d, c), _mm256_max_ps(b, a));
  __m256 v = _mm256_blendv_ps(sum, hi, _mm256_cmp_ps(hi, sum, _CMP_LT_OQ));
  v = _mm256_blendv_ps(v, lo, _mm256_cmp_ps(sum, lo, _CMP_LT_OQ));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, v);
  std::memcpy(to, lanes, 3 * sizeof(float));
  std::memcpy(to + 3, lanes + 4, 3 * sizeof(float));
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
  const int finite = _mm256_movemask_ps(
      _mm256_cmp_ps(magnitude, _mm256_set1_ps(std::numeric_limits<float>::max()), _CMP_LE_OQ));
  return ((finite & 0x07) != 0x07 ? 1 : 0) | ((finite & 0x70) != 0x70 ? 2 : 0);
}

// An RGB row's pixels [x, end) two at a time on AVX2 where both lie away from the frame's
// edges (where SampleLanczos takes its inner path), TwoLanczosRgb on the tile's block of
// four-lane pixels; other pairs, and the pixels whose result is not finite, through one(x).
// Returns the first pixel not done.
template <class One>
__attribute__((target("avx2"))) int LanczosRgbRow(const AffineMatrix& m, int y, int x, int end,
                                                  const Source<3>& s, const float* weights,
                                                  float* line, int lineX, One& one) {
  for (; x + 2 <= end; x += 2) {
    const double u0 = m.X(x, y), v0 = m.Y(x, y), u1 = m.X(x + 1, y), v1 = m.Y(x + 1, y);
    const int ix0 = Floor(u0), iy0 = Floor(v0), ix1 = Floor(u1), iy1 = Floor(v1);
    const bool inner0 = u0 >= -0.5 && v0 >= -0.5 && ix0 >= 2 && iy0 >= 2 &&
                        ix0 + 3 < s.width && iy0 + 3 < s.height;
    const bool inner1 = u1 >= -0.5 && v1 >= -0.5 && ix1 >= 2 && iy1 >= 2 &&
                        ix1 + 3 < s.width && iy1 + 3 < s.height;
    if (!(inner0 && inner1)) {
      one(x);
      one(x + 1);
      continue;
    }
    const int qx0 = int((u0 - ix0) * kSteps + 0.5), qy0 = int((v0 - iy0) * kSteps + 0.5);
    const int qx1 = int((u1 - ix1) * kSteps + 0.5), qy1 = int((v1 - iy1) * kSteps + 0.5);
    const int redo = TwoLanczosRgb(reinterpret_cast<const float*>(s.LanesAt(ix0 - 2, iy0 - 2)),
                                   reinterpret_cast<const float*>(s.LanesAt(ix1 - 2, iy1 - 2)),
                                   s.lanesWidth, weights + std::size_t(qx0) * 8,
                                   weights + std::size_t(qx1) * 8, weights + std::size_t(qy0) * 8,
                                   weights + std::size_t(qy1) * 8, line + std::size_t(x - lineX) * 3);
    if (redo & 1) one(x);
    if (redo & 2) one(x + 1);
  }
  return x;
}

template <int C>
void SampleBilinear(const Source<C>& s, double u, double v, float* to) {
  const int ix = Floor(u), iy = Floor(v);
  const double ax = u - ix, ay = v - iy;
  const float* p00 = s.At(ix, iy);
  const float* p10 = s.At(ix + 1, iy);
  const float* p01 = s.At(ix, iy + 1);
  const float* p11 = s.At(ix + 1, iy + 1);
  for (int k = 0; k < C; ++k) {
    const double top = p00[k] * (1.0 - ax) + p10[k] * ax;
    const double bottom = p01[k] * (1.0 - ax) + p11[k] * ax;
    to[k] = float(top * (1.0 - ay) + bottom * ay);
    if (!Finite(to[k])) to[k] = s.At(Floor(u + 0.5), Floor(v + 0.5))[k];
  }
}

// The result's rectangle [rx0, rx1) x [ry0, ry1) from the frame's rows from firstRow on (frame:
// row firstRow; they must hold every row the rectangle's taps reach); out: its pixels of C
// values, stride pixels a row, from (rx0, ry0). Each pixel's bits do not depend on the
// rectangle, the window or the threads.
template <int C>
void ResampleRect(const float* frame, int firstRow, int frameWidth, int frameHeight,
                  const AffineMatrix& matrix, Interpolation interpolation, int rx0, int ry0,
                  int rx1, int ry1, float* out, int stride, WorkerPool* pool) {
  Lanczos();  // made once, before the threads need it
  constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();
  constexpr int kTile = C == 1 ? 64 : 32;
  const bool avx2 = ProcessorHasAvx2();
  const float* weights = avx2 ? PaddedLanczosWeights().data() : nullptr;
  auto rows = [&](std::int64_t begin, std::int64_t end, int) {
    thread_local std::vector<Lanes> block;
    thread_local std::vector<float> greyBlock;
    Source<C> source{frame, frameWidth, frameHeight, firstRow};
    if constexpr (C == 1) {
      // A grey frame's rows are its lanes already.
      source.lanes = frame;
      source.lanesY = firstRow;
      source.lanesWidth = frameWidth;
    }
    for (int y0 = ry0 + int(begin); y0 < ry0 + int(end); y0 += kTile) {
      const int y1 = std::min(ry0 + int(end), y0 + kTile);
      for (int x0 = rx0; x0 < rx1; x0 += kTile) {
        const int x1 = std::min(rx1, x0 + kTile);
        if (C == 3 && interpolation == Interpolation::Lanczos3) {
          // The frame block under the tile as four-lane pixels, as the 16-bit resampler takes it.
          const FrameBlock under = LanczosBlock(matrix, x0, y0, x1, y1, frameWidth, frameHeight);
          source.lanesX = under.X;
          source.lanesY = under.Y;
          source.lanesWidth = under.Width;
          const int blockHeight = under.Height;
          const std::size_t size = std::size_t(source.lanesWidth) * std::size_t(blockHeight);
          if (block.size() < size) block.resize(size);
          for (int by = 0; by < blockHeight; ++by) {
            const float* in = frame + (std::size_t(source.lanesY + by - firstRow) * std::size_t(frameWidth) +
                                       std::size_t(source.lanesX)) *
                                          3;
            Lanes* to = block.data() + std::size_t(by) * std::size_t(source.lanesWidth);
            for (int bx = 0; bx < source.lanesWidth; ++bx)
              to[bx] = Lanes{in[3 * bx], in[3 * bx + 1], in[3 * bx + 2], 0.0f};
          }
          if constexpr (C == 3) source.lanes = block.data();
        }
        if (C == 1 && interpolation == Interpolation::Lanczos3 && avx2) {
          // The frame block under the tile copied into a small buffer that stays in the cache
          // (the frame's rows are far apart), the rows eight on asked for ahead of their turn;
          // eight spare floats past it for the four-pixel kernel's wide reads.
          const FrameBlock under = LanczosBlock(matrix, x0, y0, x1, y1, frameWidth, frameHeight);
          const std::size_t size = std::size_t(under.Width) * std::size_t(under.Height);
          if (greyBlock.size() < size + 8) greyBlock.resize(size + 8);
          for (int by = 0; by < under.Height; ++by) {
            const float* in = frame + std::size_t(under.Y + by - firstRow) * std::size_t(frameWidth) +
                              std::size_t(under.X);
            if (by + 8 < under.Height) {
              const char* ahead = reinterpret_cast<const char*>(in + 8 * std::size_t(frameWidth));
              for (int byte = 0; byte < under.Width * 4 + 64; byte += 64)
                __builtin_prefetch(ahead + byte);
            }
            std::memcpy(greyBlock.data() + std::size_t(by) * std::size_t(under.Width), in,
                        std::size_t(under.Width) * sizeof(float));
          }
          if constexpr (C == 1) {
            source.lanes = greyBlock.data();
            source.lanesX = under.X;
            source.lanesY = under.Y;
            source.lanesWidth = under.Width;
          }
        }
        for (int y = y0; y < y1; ++y) {
          float* line = out + std::size_t(y - ry0) * std::size_t(stride) * C;
          auto one = [&](int x) {
            const double u = matrix.X(x, y), v = matrix.Y(x, y);
            float* to = line + std::size_t(x - rx0) * C;
            if (!(u >= -0.5 && v >= -0.5 && u < frameWidth - 0.5 && v < frameHeight - 0.5)) {
              for (int k = 0; k < C; ++k) to[k] = kMissing;
              return;
            }
            switch (interpolation) {
              case Interpolation::Lanczos3:
                SampleLanczos<C>(source, u, v, to);
                break;
              case Interpolation::Bilinear:
                SampleBilinear<C>(source, u, v, to);
                break;
              case Interpolation::Nearest:
                Nearest<C>(source, u, v, to);
                break;
            }
          };
          int x = x0;
          if (interpolation == Interpolation::Lanczos3 && avx2) {
            if constexpr (C == 1)
              x = LanczosGreyRow(matrix, y, x, x1, frameWidth, frameHeight, source.lanes,
                                 source.lanesX, source.lanesY, source.lanesWidth, weights, line,
                                 rx0, one);
            else
              x = LanczosRgbRow(matrix, y, x, x1, source, weights, line, rx0, one);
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

template <int C>
void Resample(const float* frame, int frameWidth, int frameHeight, const AffineMatrix& matrix,
              Interpolation interpolation, int width, int height, float* out, WorkerPool* pool) {
  const std::size_t n = std::size_t(width) * std::size_t(height);
  if (matrix == AffineMatrix{} && frameWidth == width && frameHeight == height) {
    std::copy(frame, frame + n * C, out);
    return;
  }
  ResampleRect<C>(frame, 0, frameWidth, frameHeight, matrix, interpolation, 0, 0, width, height,
                  out, width, pool);
}

}  // namespace

void ResampleValuesWindow(const float* window, int firstRow, int windowRows, int frameWidth,
                          int frameHeight, int channels, const AffineMatrix& matrix,
                          Interpolation interpolation, int width, int height, int x0, int y0,
                          int columns, int rows, std::span<float> out) {
  const std::size_t n = std::size_t(std::max(columns, 0)) * std::size_t(std::max(rows, 0));
  const FrameRows needed =
      ResampleWindowRows(matrix, x0, y0, columns, rows, frameWidth, frameHeight);
  if ((channels != 1 && channels != 3) || out.size() < n * std::size_t(channels) || x0 < 0 ||
      y0 < 0 || x0 + columns > width || y0 + rows > height || frameWidth <= 0 ||
      frameHeight <= 0 ||
      (needed.First < needed.End &&
       (firstRow > needed.First || firstRow + windowRows < needed.End)))
    throw std::invalid_argument("ResampleValuesWindow: the window or the rectangle");
  if (n == 0) return;
  if (matrix == AffineMatrix{} && frameWidth == width && frameHeight == height) {
    const std::size_t c = std::size_t(channels);
    for (int r = 0; r < rows; ++r)
      std::copy_n(window + (std::size_t(y0 + r - firstRow) * std::size_t(frameWidth) +
                            std::size_t(x0)) * c,
                  std::size_t(columns) * c, out.data() + std::size_t(r) * std::size_t(columns) * c);
    return;
  }
  if (channels == 1)
    ResampleRect<1>(window, firstRow, frameWidth, frameHeight, matrix, interpolation, x0, y0,
                    x0 + columns, y0 + rows, out.data(), columns, nullptr);
  else
    ResampleRect<3>(window, firstRow, frameWidth, frameHeight, matrix, interpolation, x0, y0,
                    x0 + columns, y0 + rows, out.data(), columns, nullptr);
}

void ResampleValues(const float* frame, std::size_t frameSamples, int frameWidth,
                    int frameHeight, int channels, const AffineMatrix& matrix,
                    Interpolation interpolation, int width, int height, std::span<float> out,
                    WorkerPool* pool) {
  if (channels != 1 && channels != 3) return;
  const std::size_t n = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  if (out.size() < n * std::size_t(channels)) return;
  if (frame == nullptr || frameWidth <= 0 || frameHeight <= 0 ||
      frameSamples < std::size_t(frameWidth) * std::size_t(frameHeight) * std::size_t(channels)) {
    std::fill(out.begin(), out.begin() + std::ptrdiff_t(n * std::size_t(channels)),
              std::numeric_limits<float>::quiet_NaN());
    return;
  }
  if (channels == 1)
    Resample<1>(frame, frameWidth, frameHeight, matrix, interpolation, width, height, out.data(),
                pool);
  else
    Resample<3>(frame, frameWidth, frameHeight, matrix, interpolation, width, height, out.data(),
                pool);
}

}  // namespace framestack
