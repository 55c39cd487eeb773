// Each band of output rows is debayered from a tile of the mosaic that reaches kMargin
// photosites beyond it on every side, filled by mirroring at the frame's edges (a mirror
// about an edge photosite keeps every photosite's colour), so the steps run without bounds
// checks and a band needs nothing from its neighbours.
//
// The ratio-corrected method follows the published description of RCD demosaicing:
// 1. a vertical/horizontal discrimination from squared high-pass responses of the mosaic;
// 2. a 3 x 3 binomial low-pass of the mosaic;
// 3. green at red and blue photosites from its four neighbours, each corrected by the ratio
//    of the low-pass at the centre to the low-pass one photosite further out, weighted by
//    inverse gradients and blended vertically/horizontally by the (locally refined)
//    discrimination;
// 4. red at blue and blue at red photosites from diagonal colour differences, blended along
//    the two diagonals the same way;
// 5. red and blue at green photosites from vertical/horizontal colour differences.
#include "core/prepare/Debayer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "core/base/Paths.h"
#include "core/base/Rounding.h"

namespace framestack {
namespace {

constexpr int kMargin = 14;
constexpr int kBandRows = 64;

struct Tile {
  int width = 0;   // padded width
  int height = 0;  // padded height
  std::vector<float> cfa;
  std::vector<std::uint8_t> colour;  // CfaColour per photosite
  float At(int x, int y) const { return cfa[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

int Mirror(int i, int n) {
  if (n == 1) return 0;
  // Repeated mirroring for tiny frames; parity is kept at every reflection.
  while (i < 0 || i >= n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * (n - 1) - i;
  }
  return i;
}

// Rows [y0 - kMargin, y1 + kMargin) and columns [-kMargin, width + kMargin) of the mosaic.
template <typename Sample>
void FillTile(const Sample* mosaic, int width, int height, const BayerCell& cell, int y0, int y1,
              float scale, Tile& tile) {
  tile.width = width + 2 * kMargin;
  tile.height = (y1 - y0) + 2 * kMargin;
  tile.cfa.resize(std::size_t(tile.width) * std::size_t(tile.height));
  tile.colour.resize(tile.cfa.size());
  std::vector<int> column(std::size_t(tile.width));
  for (int x = 0; x < tile.width; ++x) column[std::size_t(x)] = Mirror(x - kMargin, width);
  for (int ty = 0; ty < tile.height; ++ty) {
    const int y = Mirror(y0 - kMargin + ty, height);
    const Sample* row = mosaic + std::size_t(y) * std::size_t(width);
    float* out = tile.cfa.data() + std::size_t(ty) * std::size_t(tile.width);
    std::uint8_t* colours = tile.colour.data() + std::size_t(ty) * std::size_t(tile.width);
    for (int x = 0; x < tile.width; ++x) {
      out[x] = float(row[column[std::size_t(x)]]) * scale;
      colours[x] = std::uint8_t(cell.Colour(column[std::size_t(x)], y));
    }
  }
}

constexpr std::uint8_t kRed = std::uint8_t(CfaColour::Red);
constexpr std::uint8_t kGreen = std::uint8_t(CfaColour::Green);
constexpr std::uint8_t kBlue = std::uint8_t(CfaColour::Blue);

// Output rows ty in [kMargin, tile.height - kMargin) of the tile into rgb (3 floats a pixel).
void BilinearBand(const Tile& t, float* rgb) {
  const int w = t.width;
  for (int ty = kMargin; ty < t.height - kMargin; ++ty) {
    float* out = rgb + std::size_t(ty - kMargin) * std::size_t(w - 2 * kMargin) * 3;
    for (int tx = kMargin; tx < w - kMargin; ++tx) {
      const std::size_t i = std::size_t(ty) * std::size_t(w) + std::size_t(tx);
      const float* c = t.cfa.data() + i;
      const float centre = c[0];
      const float cross = 0.25f * (c[-1] + c[1] + c[-w] + c[w]);
      const float diagonal = 0.25f * (c[-w - 1] + c[-w + 1] + c[w - 1] + c[w + 1]);
      const float across = 0.5f * (c[-1] + c[1]);
      const float along = 0.5f * (c[-w] + c[w]);
      float r, g, b;
      switch (t.colour[i]) {
        case kRed:
          r = centre, g = cross, b = diagonal;
          break;
        case kBlue:
          r = diagonal, g = cross, b = centre;
          break;
        default:
          g = centre;
          if (t.colour[i + 1] == kRed) {
            r = across, b = along;
          } else {
            r = along, b = across;
          }
      }
      float* p = out + std::size_t(tx - kMargin) * 3;
      p[0] = r, p[1] = g, p[2] = b;
    }
  }
}

// The working planes of one band of the ratio-corrected method.
struct RcdPlanes {
  std::vector<float> vhDir, pqDir, lowPass, green, red, blue;
  void Resize(std::size_t n) {
    for (auto* plane : {&vhDir, &pqDir, &lowPass, &green, &red, &blue}) plane->assign(n, 0.0f);
  }
};

inline float Square(float v) { return v * v; }

// Mixes the discrimination at the centre with that of its neighbours: the one further from
// undecided (0.5) wins.
inline float Refined(float central, float neighbourhood) {
  return std::fabs(0.5f - central) < std::fabs(0.5f - neighbourhood) ? neighbourhood : central;
}

// (a * wb + b * wa) / (wa + wb): each estimate weighted by the other side's gradient.
inline float Blend(float estA, float gradA, float estB, float gradB) {
  return (estA * gradB + estB * gradA) / (gradA + gradB);
}

void RcdBand(const Tile& t, float eps, RcdPlanes& p, float* rgb) {
  const int w = t.width;
  const int h = t.height;
  const std::size_t n = std::size_t(w) * std::size_t(h);
  p.Resize(n);
  const float* c = t.cfa.data();
  const float eps2 = eps * eps;
  const auto region = [&](int margin, auto&& body) {
    for (int y = margin; y < h - margin; ++y)
      for (int x = margin; x < w - margin; ++x) body(std::size_t(y) * std::size_t(w) + std::size_t(x));
  };
  const std::ptrdiff_t W = w;

  // 1. Directional discrimination (and its diagonal twin for step 4).
  region(3, [&](std::size_t i) {
    float v = 0.0f, hz = 0.0f, pd = 0.0f, qd = 0.0f;
    for (int k = -1; k <= 1; ++k) {
      const std::ptrdiff_t iv = std::ptrdiff_t(i) + k * W;
      const std::ptrdiff_t ih = std::ptrdiff_t(i) + k;
      v += Square(c[iv - W] - c[iv + W]) + Square(0.5f * (2.0f * c[iv] - c[iv - 2 * W] - c[iv + 2 * W]));
      hz += Square(c[ih - 1] - c[ih + 1]) + Square(0.5f * (2.0f * c[ih] - c[ih - 2] - c[ih + 2]));
      const std::ptrdiff_t ip = std::ptrdiff_t(i) + k * (W + 1);
      const std::ptrdiff_t iq = std::ptrdiff_t(i) + k * (W - 1);
      pd += Square(c[ip - W - 1] - c[ip + W + 1]);
      qd += Square(c[iq - W + 1] - c[iq + W - 1]);
    }
    p.vhDir[i] = v / (v + hz + eps2);
    p.pqDir[i] = pd / (pd + qd + eps2);
  });
  // 2. Low-pass.
  region(1, [&](std::size_t i) {
    p.lowPass[i] = 0.25f * c[i] + 0.125f * (c[i - 1] + c[i + 1] + c[i - W] + c[i + W]) +
                   0.0625f * (c[i - W - 1] + c[i - W + 1] + c[i + W - 1] + c[i + W + 1]);
  });
  // 3. Green everywhere.
  region(5, [&](std::size_t i) {
    if (t.colour[i] == kGreen) {
      p.green[i] = c[i];
      return;
    }
    const float lp = p.lowPass[i];
    const auto estimate = [&](std::ptrdiff_t d) {
      const float ratio = 2.0f * lp / (eps + lp + p.lowPass[i + 2 * d]);
      return c[i + d] * std::clamp(ratio, 0.0f, 2.0f);
    };
    const auto gradient = [&](std::ptrdiff_t d) {
      return eps + std::fabs(c[i + d] - c[i - d]) + std::fabs(c[i] - c[i + 2 * d]) +
             std::fabs(c[i + d] - c[i + 3 * d]) + std::fabs(c[i + 2 * d] - c[i + 4 * d]);
    };
    const float vEst = Blend(estimate(-W), gradient(-W), estimate(W), gradient(W));
    const float hEst = Blend(estimate(-1), gradient(-1), estimate(1), gradient(1));
    const float around =
        0.25f * (p.vhDir[i - W - 1] + p.vhDir[i - W + 1] + p.vhDir[i + W - 1] + p.vhDir[i + W + 1]);
    const float disc = Refined(p.vhDir[i], around);
    p.green[i] = disc * hEst + (1.0f - disc) * vEst;
  });
  // The sampled colours where they were sampled.
  region(5, [&](std::size_t i) {
    if (t.colour[i] == kRed) p.red[i] = c[i];
    if (t.colour[i] == kBlue) p.blue[i] = c[i];
  });
  // 4. Blue at red and red at blue photosites, from diagonal colour differences.
  region(9, [&](std::size_t i) {
    const std::uint8_t own = t.colour[i];
    if (own == kGreen) return;
    const float* g = p.green.data();
    const auto difference = [&](std::ptrdiff_t d) { return c[i + d] - g[i + d]; };
    const auto gradient = [&](std::ptrdiff_t d) {
      return eps + std::fabs(c[i + d] - c[i - d]) + std::fabs(c[i + d] - c[i + 3 * d]) +
             std::fabs(g[i] - g[i + 2 * d]);
    };
    const std::ptrdiff_t nw = -W - 1, se = W + 1, ne = -W + 1, sw = W - 1;
    const float pEst = Blend(difference(nw), gradient(nw), difference(se), gradient(se));
    const float qEst = Blend(difference(ne), gradient(ne), difference(sw), gradient(sw));
    const float around =
        0.25f * (p.pqDir[i - W - 1] + p.pqDir[i - W + 1] + p.pqDir[i + W - 1] + p.pqDir[i + W + 1]);
    const float disc = Refined(p.pqDir[i], around);
    const float value = g[i] + disc * qEst + (1.0f - disc) * pEst;
    (own == kRed ? p.blue : p.red)[i] = value;
  });
  // 5. Red and blue at green photosites, from vertical and horizontal colour differences.
  region(kMargin - 1, [&](std::size_t i) {
    if (t.colour[i] != kGreen) return;
    const float* g = p.green.data();
    const float around =
        0.25f * (p.vhDir[i - W - 1] + p.vhDir[i - W + 1] + p.vhDir[i + W - 1] + p.vhDir[i + W + 1]);
    const float disc = Refined(p.vhDir[i], around);
    for (std::vector<float>* plane : {&p.red, &p.blue}) {
      const float* x = plane->data();
      const auto difference = [&](std::ptrdiff_t d) { return x[i + d] - g[i + d]; };
      const auto gradient = [&](std::ptrdiff_t d) {
        return eps + std::fabs(x[i + d] - x[i - d]) + std::fabs(g[i] - g[i + 2 * d]) +
               std::fabs(x[i + d] - x[i + 3 * d]);
      };
      const float vEst = Blend(difference(-W), gradient(-W), difference(W), gradient(W));
      const float hEst = Blend(difference(-1), gradient(-1), difference(1), gradient(1));
      (*plane)[i] = g[i] + disc * hEst + (1.0f - disc) * vEst;
    }
  });
  for (int ty = kMargin; ty < h - kMargin; ++ty) {
    float* out = rgb + std::size_t(ty - kMargin) * std::size_t(w - 2 * kMargin) * 3;
    for (int tx = kMargin; tx < w - kMargin; ++tx) {
      const std::size_t i = std::size_t(ty) * std::size_t(w) + std::size_t(tx);
      float* o = out + std::size_t(tx - kMargin) * 3;
      o[0] = p.red[i], o[1] = p.green[i], o[2] = p.blue[i];
    }
  }
}

// Runs the method band by band; sink(y0, y1, rgbBand) stores rows y0 .. y1 - 1.
template <typename Sample, typename Sink>
void DebayerBands(const Sample* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, float scale, float eps, WorkerPool* pool, Sink&& sink) {
  const int bands = (height + kBandRows - 1) / kBandRows;
  const int threads = pool ? pool->Threads() : 1;
  struct Scratch {
    Tile tile;
    RcdPlanes planes;
    std::vector<float> rgb;
  };
  std::vector<Scratch> scratch(std::size_t(std::max(threads, 1)));
  const auto body = [&](std::int64_t begin, std::int64_t end, int thread) {
    Scratch& s = scratch[std::size_t(thread)];
    for (std::int64_t band = begin; band < end; ++band) {
      const int y0 = int(band) * kBandRows;
      const int y1 = std::min(height, y0 + kBandRows);
      FillTile(mosaic, width, height, cell, y0, y1, scale, s.tile);
      s.rgb.resize(std::size_t(width) * std::size_t(y1 - y0) * 3);
      if (method == DebayerMethod::Bilinear)
        BilinearBand(s.tile, s.rgb.data());
      else
        RcdBand(s.tile, eps, s.planes, s.rgb.data());
      sink(y0, y1, s.rgb.data());
    }
  };
  if (pool)
    pool->ParallelFor(bands, 1, threads, body);
  else
    body(0, bands, 0);
}

template <typename Sample>
bool TooSmall(const Sample* mosaic, int width, int height, float* rgbFloat, std::uint16_t* rgbWords) {
  if (width >= 2 && height >= 2) return false;
  for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i)
    for (int k = 0; k < 3; ++k) {
      if (rgbFloat) rgbFloat[i * 3 + std::size_t(k)] = float(mosaic[i]);
      if (rgbWords) rgbWords[i * 3 + std::size_t(k)] = std::uint16_t(mosaic[i]);
    }
  return true;
}

// The gradients' floor follows the data's scale, so values of any unit behave alike.
float GradientFloor(float peak) { return 1e-5f * std::max(peak, 1e-20f); }

}  // namespace

std::optional<DebayerMethod> ParseDebayerMethod(const std::string& text) {
  const std::string name = UpperAscii(text);
  if (name == "BILINEAR") return DebayerMethod::Bilinear;
  if (name == "RCD") return DebayerMethod::Rcd;
  return std::nullopt;
}

void DebayerFloat(const float* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, float* rgb, WorkerPool* pool) {
  if (TooSmall(mosaic, width, height, rgb, nullptr)) return;
  float peak = 0.0f;
  for (std::size_t i = 0; i < std::size_t(width) * std::size_t(height); ++i)
    if (std::isfinite(mosaic[i])) peak = std::max(peak, std::fabs(mosaic[i]));
  DebayerBands(mosaic, width, height, cell, method, 1.0f, GradientFloor(peak), pool,
               [&](int y0, int y1, const float* band) {
                 std::copy(band, band + std::size_t(width) * std::size_t(y1 - y0) * 3,
                           rgb + std::size_t(y0) * std::size_t(width) * 3);
               });
}

void DebayerWords(const std::uint16_t* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, std::uint16_t* rgb, WorkerPool* pool) {
  if (TooSmall(mosaic, width, height, nullptr, rgb)) return;
  const std::uint16_t peak = *std::max_element(mosaic, mosaic + std::size_t(width) * std::size_t(height));
  DebayerBands(mosaic, width, height, cell, method, 1.0f, GradientFloor(float(peak)), pool,
               [&](int y0, int y1, const float* band) {
                 std::uint16_t* out = rgb + std::size_t(y0) * std::size_t(width) * 3;
                 for (std::size_t i = 0; i < std::size_t(width) * std::size_t(y1 - y0) * 3; ++i) {
                   out[i] = RoundToSample(double(band[i]));
                 }
               });
}

}  // namespace framestack
