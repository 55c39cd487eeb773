// Resampling a frame onto the reference grid: Lanczos-3 (clamped to the nearest pixels'
// range so it does not ring around stars), bilinear or nearest.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <vector>

#include "core/base/Rounding.h"
#include "core/base/WorkerPool.h"
#include "core/align/Align.h"
#include "core/io/IOGraphics.h"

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

// The samples of a pixel as floats (exactly), converted together, not one at a time.
typedef std::int32_t Words4 __attribute__((vector_size(16)));
inline Lanes ToLanes(const Rgb16& p) {
  return __builtin_convertvector((Words4{p.R, p.G, p.B, 0}), Lanes);
}

struct Source {
  const Rgb16* pixels;
  int width, height;
  // For Lanczos: the pixels of the frame's block [lanesX, lanesX + lanesWidth) x [lanesY, ..)
  // as floats, which hold every tap of the result tile being done.
  const Lanes* lanes = nullptr;
  int lanesX = 0, lanesY = 0, lanesWidth = 0;
  const Lanes* LanesAt(int x, int y) const {
    return lanes + std::size_t(y - lanesY) * lanesWidth + (x - lanesX);
  }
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
    const Lanes* base = s.LanesAt(ix - 2, iy - 2);
    const float w0 = wx[0], w1 = wx[1], w2 = wx[2], w3 = wx[3], w4 = wx[4], w5 = wx[5];
    Lanes h[6];
    for (int j = 0; j < 6; ++j) {
      const Lanes* row = base + std::size_t(j) * s.lanesWidth;
      h[j] =
          (w0 * row[0] + w1 * row[1]) + (w2 * row[2] + w3 * row[3]) + (w4 * row[4] + w5 * row[5]);
    }
    Lanes sum = ((wy[0] * h[0] + wy[1] * h[1]) + (wy[2] * h[2] + wy[3] * h[3])) +
                (wy[4] * h[4] + wy[5] * h[5]);
    // Clamped to the four nearest pixels' range and rounded, all three channels at once,
    // as the edge path below does one channel at a time.
    const Lanes* near = s.LanesAt(ix, iy);
    Lanes a = near[0], b2 = near[1], c = near[s.lanesWidth], d = near[s.lanesWidth + 1];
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
  // Tiles of the result: a rotated frame is read along slanted lines, and a tile's source
  // stays in the cache where a whole row's does not. For Lanczos the frame block under a
  // tile is converted to floats once (not 36 times a sample) into a small buffer that stays
  // in the cache, instead of the whole frame into a block of memory of 16 bytes a pixel.
  // Each pixel's value does not depend on the order or the tiles.
  constexpr int kTile = 32;
  auto rows = [&](std::int64_t begin, std::int64_t end, int) {
    thread_local std::vector<Lanes> block;
    Source source{frame.data(), frameWidth, frameHeight};
    for (int y0 = int(begin); y0 < int(end); y0 += kTile) {
      const int y1 = std::min(int(end), y0 + kTile);
      for (int x0 = 0; x0 < width; x0 += kTile) {
        const int x1 = std::min(width, x0 + kTile);
        if (interpolation == Interpolation::Lanczos3) {
          // The frame positions of an affine map of the tile lie within those of its
          // corners; a pixel's taps reach 2 px below and 3 px above its position, with a
          // pixel to spare for the rounding of the positions.
          double uMin = 1e300, uMax = -1e300, vMin = 1e300, vMax = -1e300;
          for (int cy : {y0, y1 - 1})
            for (int cx : {x0, x1 - 1}) {
              const double u = matrix.X(cx, cy), v = matrix.Y(cx, cy);
              uMin = std::min(uMin, u), uMax = std::max(uMax, u);
              vMin = std::min(vMin, v), vMax = std::max(vMax, v);
            }
          const double lx = std::clamp(std::floor(uMin) - 3.0, 0.0, double(frameWidth));
          const double hx = std::clamp(std::floor(uMax) + 5.0, 0.0, double(frameWidth));
          const double ly = std::clamp(std::floor(vMin) - 3.0, 0.0, double(frameHeight));
          const double hy = std::clamp(std::floor(vMax) + 5.0, 0.0, double(frameHeight));
          source.lanesX = int(lx);
          source.lanesY = int(ly);
          source.lanesWidth = int(hx) - int(lx);
          const int blockHeight = int(hy) - int(ly);
          const std::size_t size = std::size_t(source.lanesWidth) * std::size_t(blockHeight);
          if (block.size() < size) block.resize(size);
          for (int by = 0; by < blockHeight; ++by) {
            const Rgb16* in =
                frame.data() + std::size_t(source.lanesY + by) * frameWidth + source.lanesX;
            Lanes* to = block.data() + std::size_t(by) * source.lanesWidth;
            for (int bx = 0; bx < source.lanesWidth; ++bx) to[bx] = ToLanes(in[bx]);
          }
          source.lanes = block.data();
        }
        for (int y = y0; y < y1; ++y) {
          Rgb16* line = out.data() + std::size_t(y) * width;
          std::uint8_t* mask = footprint.data() + std::size_t(y) * width;
          for (int x = x0; x < x1; ++x) {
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
      }
    }
  };
  if (pool != nullptr)
    pool->ParallelFor(height, kTile, pool->Threads(), rows);
  else
    for (int y = 0; y < height; y += kTile) rows(y, std::min(height, y + kTile), 0);
}

}  // namespace framestack
