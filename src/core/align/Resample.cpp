// Resampling a frame onto the reference grid: Lanczos-3 (clamped to the nearest pixels'
// range so it does not ring around stars), bilinear or nearest.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

#include "core/Rounding.h"
#include "core/WorkerPool.h"
#include "core/align/Align.h"
#include "core/image/IOGraphics.h"

namespace framestack {
namespace {

// Lanczos weights for fractional offsets in steps of 1/kSteps px: positions are off by at
// most 1/(2 kSteps) px, far below what the stars can tell, and no sin per pixel is needed.
constexpr int kSteps = 1024;

struct LanczosTable {
  std::vector<std::array<float, 6>> weights;
  LanczosTable() : weights(kSteps + 1) {
    for (int q = 0; q <= kSteps; ++q) {
      double f = double(q) / kSteps;
      std::array<double, 6> w{};
      double sum = 0;
      for (int k = -2; k <= 3; ++k) {
        double t = f - k;  // distance of tap ix + k from the position
        double v;
        if (t == 0.0) {
          v = 1.0;
        } else if (std::abs(t) >= 3.0) {
          v = 0.0;
        } else {
          double pt = std::numbers::pi * t;
          v = 3.0 * std::sin(pt) * std::sin(pt / 3.0) / (pt * pt);
        }
        w[k + 2] = v;
        sum += v;
      }
      for (int k = 0; k < 6; ++k) weights[q][k] = float(w[k] / sum);
    }
    // On a pixel centre the kernel is exactly the pixel itself.
    weights[0] = {0, 0, 1, 0, 0, 0};
    weights[kSteps] = {0, 0, 0, 1, 0, 0};
  }
};

const LanczosTable& Lanczos() {
  static const LanczosTable table;
  return table;
}

// The three channels of a pixel side by side in one vector: each lane does exactly the
// scalar operations, in the same order, so the bits are those of a channel done alone.
typedef float Lanes __attribute__((vector_size(16)));

struct Source {
  const Rgb16* pixels;
  const Lanes* lanes;  // the same pixels as floats, for Lanczos
  int width, height;
  const Rgb16& At(int x, int y) const {
    x = std::clamp(x, 0, width - 1);
    y = std::clamp(y, 0, height - 1);
    return pixels[std::size_t(y) * width + x];
  }
};

// Rounds a value already within 0 .. 65535 to the nearest integer, halves to even, as rint
// does: adding 2^23 leaves no bits below the unit, and the sum is rounded in the default
// round-to-nearest-even mode (the build never reassociates float arithmetic). No library
// call per sample.
inline std::uint16_t RoundClamped(float value) {
  return std::uint16_t((value + 8388608.0f) - 8388608.0f);
}

// floor for the positions on the footprint (>= -0.5), without a library call per pixel.
inline int Floor(double u) {
  return int(u + 1.0) - 1;
}

Rgb16 SampleLanczos(const Source& s, double u, double v) {
  const LanczosTable& table = Lanczos();
  int ix = Floor(u), iy = Floor(v);
  // Fractions are in [0, 1): adding a half and truncating rounds them.
  int qx = int((u - ix) * kSteps + 0.5), qy = int((v - iy) * kSteps + 0.5);
  const std::array<float, 6>& wx = table.weights[qx];
  const std::array<float, 6>& wy = table.weights[qy];
  float r = 0, g = 0, b = 0;
  if (ix >= 2 && iy >= 2 && ix + 3 < s.width && iy + 3 < s.height) {
    // Away from the edges: the taps straight from the rows, no clamping of indices, summed
    // as pairs, then pairs of pairs: short dependency chains keep the adders busy. A result
    // pixel always takes the same path, so its bits do not depend on anything else.
    const Lanes* base = s.lanes + std::size_t(iy - 2) * s.width + (ix - 2);
    const float w0 = wx[0], w1 = wx[1], w2 = wx[2], w3 = wx[3], w4 = wx[4], w5 = wx[5];
    Lanes h[6];
    for (int j = 0; j < 6; ++j) {
      const Lanes* row = base + std::size_t(j) * s.width;
      h[j] =
          (w0 * row[0] + w1 * row[1]) + (w2 * row[2] + w3 * row[3]) + (w4 * row[4] + w5 * row[5]);
    }
    Lanes sum = ((wy[0] * h[0] + wy[1] * h[1]) + (wy[2] * h[2] + wy[3] * h[3])) +
                (wy[4] * h[4] + wy[5] * h[5]);
    // Clamped to the four nearest pixels' range and rounded, all three channels at once,
    // as the edge path below does one channel at a time.
    const Lanes* near = s.lanes + std::size_t(iy) * s.width + ix;
    Lanes a = near[0], b2 = near[1], c = near[s.width], d = near[s.width + 1];
    Lanes ab = a < b2 ? a : b2, cd = c < d ? c : d, lo = ab < cd ? ab : cd;
    Lanes AB = a < b2 ? b2 : a, CD = c < d ? d : c, hi = AB < CD ? CD : AB;
    Lanes v = sum < lo ? lo : (hi < sum ? hi : sum);
    v = (v + 8388608.0f) - 8388608.0f;
    return {std::uint16_t(v[0]), std::uint16_t(v[1]), std::uint16_t(v[2])};
  } else {
    for (int j = 0; j < 6; ++j) {
      const Rgb16& p0 = s.At(ix - 2, iy - 2 + j);
      float hr = wx[0] * float(p0.R), hg = wx[0] * float(p0.G), hb = wx[0] * float(p0.B);
      for (int i = 1; i < 6; ++i) {
        const Rgb16& p = s.At(ix - 2 + i, iy - 2 + j);
        hr += wx[i] * float(p.R);
        hg += wx[i] * float(p.G);
        hb += wx[i] * float(p.B);
      }
      r += wy[j] * hr;
      g += wy[j] * hg;
      b += wy[j] * hb;
    }
  }
  const Rgb16& p00 = s.At(ix, iy);
  const Rgb16& p10 = s.At(ix + 1, iy);
  const Rgb16& p01 = s.At(ix, iy + 1);
  const Rgb16& p11 = s.At(ix + 1, iy + 1);
  auto clamp = [](float value, std::uint16_t a, std::uint16_t b2, std::uint16_t c,
                  std::uint16_t d) {
    float lo = float(std::min({a, b2, c, d})), hi = float(std::max({a, b2, c, d}));
    return RoundClamped(std::clamp(value, lo, hi));
  };
  return {clamp(r, p00.R, p10.R, p01.R, p11.R), clamp(g, p00.G, p10.G, p01.G, p11.G),
          clamp(b, p00.B, p10.B, p01.B, p11.B)};
}

Rgb16 SampleBilinear(const Source& s, double u, double v) {
  int ix = Floor(u), iy = Floor(v);
  double ax = u - ix, ay = v - iy;
  const Rgb16& p00 = s.At(ix, iy);
  const Rgb16& p10 = s.At(ix + 1, iy);
  const Rgb16& p01 = s.At(ix, iy + 1);
  const Rgb16& p11 = s.At(ix + 1, iy + 1);
  auto mix = [&](std::uint16_t a, std::uint16_t b, std::uint16_t c, std::uint16_t d) {
    double top = a * (1.0 - ax) + b * ax, bottom = c * (1.0 - ax) + d * ax;
    return RoundToSample(top * (1.0 - ay) + bottom * ay);
  };
  return {mix(p00.R, p10.R, p01.R, p11.R), mix(p00.G, p10.G, p01.G, p11.G),
          mix(p00.B, p10.B, p01.B, p11.B)};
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
  const std::size_t n = std::size_t(std::max(width, 0)) * std::size_t(std::max(height, 0));
  if (out.size() < n || footprint.size() < n) return;
  if (frameWidth <= 0 || frameHeight <= 0 ||
      frame.size() < std::size_t(frameWidth) * std::size_t(frameHeight)) {
    std::fill(out.begin(), out.begin() + n, Rgb16{});
    std::fill(footprint.begin(), footprint.begin() + n, std::uint8_t(0));
    return;
  }
  if (matrix == AffineMatrix{} && frameWidth == width && frameHeight == height) {
    // The reference frame itself: every method gives the samples unchanged.
    std::copy(frame.begin(), frame.begin() + n, out.begin());
    std::fill(footprint.begin(), footprint.begin() + n, std::uint8_t(1));
    return;
  }
  Lanczos();  // made once, before the threads need it
  // Written once by the conversion below, so not zeroed first; kept for the calling thread's
  // next frame, since a fresh block of this size costs a page fault every 4 kB.
  // (The lambdas below run on other threads: they use the pointer, not the thread's own.)
  thread_local std::unique_ptr<Lanes[]> scratch;
  thread_local std::size_t scratchSize = 0;
  Lanes* lanes = nullptr;
  if (interpolation == Interpolation::Lanczos3) {
    // Converting every sample once, not 36 times, is most of Lanczos' speed.
    const std::int64_t count = std::int64_t(frameWidth) * frameHeight;
    if (scratchSize < std::size_t(count)) {
      scratch.reset();
      scratchSize = 0;
      scratch = std::make_unique_for_overwrite<Lanes[]>(std::size_t(count));
      scratchSize = std::size_t(count);
    }
    lanes = scratch.get();
    auto convert = [&](std::int64_t begin, std::int64_t end, int) {
      for (std::int64_t k = begin; k < end; ++k) {
        const Rgb16& p = frame[std::size_t(k)];
        lanes[std::size_t(k)] = Lanes{float(p.R), float(p.G), float(p.B), 0.0f};
      }
    };
    if (pool != nullptr)
      pool->ParallelFor(count, 1 << 16, pool->Threads(), convert);
    else
      convert(0, count, 0);
  }
  const Source source{frame.data(), lanes, frameWidth, frameHeight};
  // Tiles of the result: a rotated frame is read along slanted lines, and a tile's source
  // stays in the cache where a whole row's does not. Each pixel's value does not depend on
  // the order.
  constexpr int kTile = 32;
  auto rows = [&](std::int64_t begin, std::int64_t end, int) {
    for (int x0 = 0; x0 < width; x0 += kTile)
      for (int y = int(begin); y < int(end); ++y) {
        Rgb16* line = out.data() + std::size_t(y) * width;
        std::uint8_t* mask = footprint.data() + std::size_t(y) * width;
        for (int x = x0; x < std::min(width, x0 + kTile); ++x) {
          double u = matrix.X(x, y), v = matrix.Y(x, y);
          if (!(u >= -0.5 && v >= -0.5 && u < frameWidth - 0.5 && v < frameHeight - 0.5)) {
            line[x] = {};
            mask[x] = 0;
            continue;
          }
          mask[x] = 1;
          switch (interpolation) {
            case Interpolation::Lanczos3:
              line[x] = SampleLanczos(source, u, v);
              break;
            case Interpolation::Bilinear:
              line[x] = SampleBilinear(source, u, v);
              break;
            case Interpolation::Nearest:
              line[x] = source.At(Floor(u + 0.5), Floor(v + 0.5));
              break;
          }
        }
      }
  };
  if (pool != nullptr)
    pool->ParallelFor(height, kTile, pool->Threads(), rows);
  else
    for (int y = 0; y < height; y += kTile) rows(y, std::min(height, y + kTile), 0);
}

}  // namespace framestack
