#include "core/align/ResampleValues.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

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
  const float* values;
  int width, height;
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
    return values + (std::size_t(y) * std::size_t(width) + std::size_t(x)) * C;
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

template <int C>
void Resample(const float* frame, int frameWidth, int frameHeight, const AffineMatrix& matrix,
              Interpolation interpolation, int width, int height, float* out, WorkerPool* pool) {
  const std::size_t n = std::size_t(width) * std::size_t(height);
  if (matrix == AffineMatrix{} && frameWidth == width && frameHeight == height) {
    std::copy(frame, frame + n * C, out);
    return;
  }
  Lanczos();  // made once, before the threads need it
  constexpr float kMissing = std::numeric_limits<float>::quiet_NaN();
  constexpr int kTile = C == 1 ? 64 : 32;
  auto rows = [&](std::int64_t begin, std::int64_t end, int) {
    thread_local std::vector<Lanes> block;
    Source<C> source{frame, frameWidth, frameHeight};
    if constexpr (C == 1) {
      // A grey frame's rows are its lanes already.
      source.lanes = frame;
      source.lanesWidth = frameWidth;
    }
    for (int y0 = int(begin); y0 < int(end); y0 += kTile) {
      const int y1 = std::min(int(end), y0 + kTile);
      for (int x0 = 0; x0 < width; x0 += kTile) {
        const int x1 = std::min(width, x0 + kTile);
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
            const float* in = frame + (std::size_t(source.lanesY + by) * std::size_t(frameWidth) +
                                       std::size_t(source.lanesX)) *
                                          3;
            Lanes* to = block.data() + std::size_t(by) * std::size_t(source.lanesWidth);
            for (int bx = 0; bx < source.lanesWidth; ++bx)
              to[bx] = Lanes{in[3 * bx], in[3 * bx + 1], in[3 * bx + 2], 0.0f};
          }
          if constexpr (C == 3) source.lanes = block.data();
        }
        for (int y = y0; y < y1; ++y) {
          float* line = out + std::size_t(y) * std::size_t(width) * C;
          for (int x = x0; x < x1; ++x) {
            const double u = matrix.X(x, y), v = matrix.Y(x, y);
            float* to = line + std::size_t(x) * C;
            if (!(u >= -0.5 && v >= -0.5 && u < frameWidth - 0.5 && v < frameHeight - 0.5)) {
              for (int k = 0; k < C; ++k) to[k] = kMissing;
              continue;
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
          }
        }
      }
    }
  };
  if (pool != nullptr)
    pool->ParallelFor(height, kTile, pool->Threads(), rows);
  else
    for (int y = 0; y < height; y += kTile) rows(y, std::min(height, y + kTile), 0);
}

}  // namespace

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
