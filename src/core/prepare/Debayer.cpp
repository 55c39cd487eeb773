// Each band of output rows is debayered from a tile of the mosaic that reaches margin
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

// Photosites beyond a band that each method reads (kept even, so parities stay the frame's),
// and the band heights: bands small enough that their planes stay in the caches.
constexpr int kRcdMargin = 14;
constexpr int kBilinearMargin = 2;
constexpr int kRcdBandRows = 96;
constexpr int kRcdTileColumns = 256;
constexpr int kBilinearBandRows = 32;

struct Tile {
  int margin = 0;
  int width = 0;        // padded width
  int height = 0;       // padded height
  int firstColumn = 0;  // the frame column of tile column `margin`
  int firstRow = 0;     // the frame row of tile row `margin`
  BayerCell cell;
  std::vector<float> cfa;
  // The colour of tile photosite (tx, ty): mirrored photosites keep their colour, so the
  // unmirrored coordinates tell it.
  CfaColour Colour(int tx, int ty) const {
    return cell.Colour(firstColumn - margin + tx, firstRow - margin + ty);
  }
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

// Columns [x0 - margin, x1 + margin) and rows [y0 - margin, y1 + margin) of the mosaic.
template <typename Sample>
void FillTile(const Sample* mosaic, int width, int height, const BayerCell& cell, int x0, int x1,
              int y0, int y1, int margin, Tile& tile) {
  tile.margin = margin;
  tile.width = (x1 - x0) + 2 * margin;
  tile.height = (y1 - y0) + 2 * margin;
  tile.firstColumn = x0;
  tile.firstRow = y0;
  tile.cell = cell;
  tile.cfa.resize(std::size_t(tile.width) * std::size_t(tile.height));
  // Tile columns [lo, hi) are frame columns as they are; the rest are mirrored.
  const int start = x0 - margin;
  const int lo = std::clamp(-start, 0, tile.width);
  const int hi = std::clamp(width - start, lo, tile.width);
  for (int ty = 0; ty < tile.height; ++ty) {
    const int y = Mirror(y0 - margin + ty, height);
    const Sample* row = mosaic + std::size_t(y) * std::size_t(width);
    float* out = tile.cfa.data() + std::size_t(ty) * std::size_t(tile.width);
    for (int tx = 0; tx < lo; ++tx) out[tx] = float(row[Mirror(start + tx, width)]);
    const Sample* direct = row + start;
    for (int tx = lo; tx < hi; ++tx) out[tx] = float(direct[tx]);
    for (int tx = hi; tx < tile.width; ++tx) out[tx] = float(row[Mirror(start + tx, width)]);
  }
}

// Calls body(ty, first, last, step = 2) for the photosites of one colour class of every tile
// row in [margin, height - margin): which(ty, parity) says whether the photosites of that
// column parity belong to the class.
template <typename Which, typename Body>
void ForClass(const Tile& t, int margin, Which&& which, Body&& body) {
  for (int ty = margin; ty < t.height - margin; ++ty)
    for (int parity = 0; parity < 2; ++parity) {
      if (!which(ty, parity)) continue;
      int first = margin + ((margin & 1) != parity ? 1 : 0);
      body(ty, first, t.width - margin);
    }
}

// Output rows ty in [margin, tile.height - margin) of the tile into rgb (3 floats a pixel).
void BilinearBand(const Tile& t, float* rgb) {
  const int margin = t.margin;
  const int w = t.width;
  const std::ptrdiff_t W = w;
  const std::size_t outWidth = std::size_t(w - 2 * margin);
  for (int ty = margin; ty < t.height - margin; ++ty) {
    float* out = rgb + std::size_t(ty - margin) * outWidth * 3;
    for (int parity = 0; parity < 2; ++parity) {
      const CfaColour own = t.Colour(parity, ty);
      const CfaColour across = t.Colour(parity + 1, ty);  // the colour left and right
      const float* c = t.cfa.data() + std::size_t(ty) * std::size_t(w);
      const int first = margin + parity;
      for (int x = first; x < w - margin; x += 2) {
        const float centre = c[x];
        const float cross = 0.25f * (c[x - 1] + c[x + 1] + c[x - W] + c[x + W]);
        const float diagonal = 0.25f * (c[x - W - 1] + c[x - W + 1] + c[x + W - 1] + c[x + W + 1]);
        const float sides = 0.5f * (c[x - 1] + c[x + 1]);
        const float ends = 0.5f * (c[x - W] + c[x + W]);
        float* p = out + std::size_t(x - margin) * 3;
        if (own == CfaColour::Red) {
          p[0] = centre, p[1] = cross, p[2] = diagonal;
        } else if (own == CfaColour::Blue) {
          p[0] = diagonal, p[1] = cross, p[2] = centre;
        } else if (across == CfaColour::Red) {
          p[0] = sides, p[1] = centre, p[2] = ends;
        } else {
          p[0] = ends, p[1] = centre, p[2] = sides;
        }
      }
    }
  }
}

// The working planes of one band of the ratio-corrected method. Every plane entry a step
// reads was written earlier in the same band, so the planes are not cleared between bands.
struct RcdPlanes {
  std::vector<float> vhDir, pqDir, lowPass, green, red, blue;
  void Resize(std::size_t n) {
    for (auto* plane : {&vhDir, &pqDir, &lowPass, &green, &red, &blue}) plane->resize(n);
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
  const int margin = t.margin;
  const int w = t.width;
  const int h = t.height;
  const std::size_t n = std::size_t(w) * std::size_t(h);
  p.Resize(n);
  const float eps2 = eps * eps;
  const std::ptrdiff_t W = w;
  const auto rowOf = [&](std::vector<float>& plane, int ty) { return plane.data() + std::ptrdiff_t(ty) * W; };
  const auto cfaRow = [&](int ty) { return t.cfa.data() + std::ptrdiff_t(ty) * W; };
  const auto isGreen = [&](int ty, int parity) { return t.Colour(parity, ty) == CfaColour::Green; };
  const auto notGreen = [&](int ty, int parity) { return !isGreen(ty, parity); };

  // 1. Directional discrimination (and its diagonal twin for step 4): squared high-pass
  // responses per photosite, summed over three photosites along each direction. The planes
  // of later steps hold the responses meanwhile.
  {
    std::vector<float>& alongV = p.red;
    std::vector<float>& alongH = p.blue;
    std::vector<float>& alongP = p.green;
    std::vector<float>& alongQ = p.lowPass;
    for (int ty = 2; ty < h - 2; ++ty) {
      const float* c = cfaRow(ty);
      float* av = rowOf(alongV, ty);
      float* ah = rowOf(alongH, ty);
      float* ap = rowOf(alongP, ty);
      float* aq = rowOf(alongQ, ty);
      for (int x = 2; x < w - 2; ++x) {
        av[x] = Square(c[x - W] - c[x + W]) + Square(0.5f * (2.0f * c[x] - c[x - 2 * W] - c[x + 2 * W]));
        ah[x] = Square(c[x - 1] - c[x + 1]) + Square(0.5f * (2.0f * c[x] - c[x - 2] - c[x + 2]));
        ap[x] = Square(c[x - W - 1] - c[x + W + 1]);
        aq[x] = Square(c[x - W + 1] - c[x + W - 1]);
      }
    }
    for (int ty = 3; ty < h - 3; ++ty) {
      const float* av = rowOf(alongV, ty);
      const float* ah = rowOf(alongH, ty);
      const float* ap = rowOf(alongP, ty);
      const float* aq = rowOf(alongQ, ty);
      float* vh = rowOf(p.vhDir, ty);
      float* pq = rowOf(p.pqDir, ty);
      for (int x = 3; x < w - 3; ++x) {
        const float v = av[x - W] + av[x] + av[x + W];
        const float hz = ah[x - 1] + ah[x] + ah[x + 1];
        const float pd = ap[x - W - 1] + ap[x] + ap[x + W + 1];
        const float qd = aq[x - W + 1] + aq[x] + aq[x + W - 1];
        vh[x] = v / (v + hz + eps2);
        pq[x] = pd / (pd + qd + eps2);
      }
    }
  }
  // 2. Low-pass.
  for (int ty = 1; ty < h - 1; ++ty) {
    const float* c = cfaRow(ty);
    float* lp = rowOf(p.lowPass, ty);
    for (int x = 1; x < w - 1; ++x)
      lp[x] = 0.25f * c[x] + 0.125f * (c[x - 1] + c[x + 1] + c[x - W] + c[x + W]) +
              0.0625f * (c[x - W - 1] + c[x - W + 1] + c[x + W - 1] + c[x + W + 1]);
  }
  // 3. Green everywhere; the sampled colours where they were sampled.
  for (int ty = 5; ty < h - 5; ++ty) {
    const float* c = cfaRow(ty);
    float* g = rowOf(p.green, ty);
    float* r = rowOf(p.red, ty);
    float* b = rowOf(p.blue, ty);
    for (int parity = 0; parity < 2; ++parity) {
      const CfaColour own = t.Colour(parity, ty);
      const int first = 5 + ((5 & 1) != parity ? 1 : 0);
      if (own == CfaColour::Green) {
        for (int x = first; x < w - 5; x += 2) g[x] = c[x];
        continue;
      }
      float* sampled = own == CfaColour::Red ? r : b;
      const float* lowPass = rowOf(p.lowPass, ty);
      const float* vh = rowOf(p.vhDir, ty);
      for (int x = first; x < w - 5; x += 2) {
        sampled[x] = c[x];
        const float lp = lowPass[x];
        const auto estimate = [&](std::ptrdiff_t d) {
          const float ratio = 2.0f * lp / (eps + lp + lowPass[x + 2 * d]);
          return c[x + d] * std::clamp(ratio, 0.0f, 2.0f);
        };
        const auto gradient = [&](std::ptrdiff_t d) {
          return eps + std::fabs(c[x + d] - c[x - d]) + std::fabs(c[x] - c[x + 2 * d]) +
                 std::fabs(c[x + d] - c[x + 3 * d]) + std::fabs(c[x + 2 * d] - c[x + 4 * d]);
        };
        const float vEst = Blend(estimate(-W), gradient(-W), estimate(W), gradient(W));
        const float hEst = Blend(estimate(-1), gradient(-1), estimate(1), gradient(1));
        const float around = 0.25f * (vh[x - W - 1] + vh[x - W + 1] + vh[x + W - 1] + vh[x + W + 1]);
        const float disc = Refined(vh[x], around);
        g[x] = disc * hEst + (1.0f - disc) * vEst;
      }
    }
  }
  // 4. Blue at red and red at blue photosites, from diagonal colour differences.
  ForClass(t, 9, notGreen, [&](int ty, int first, int last) {
    const float* c = cfaRow(ty);
    const float* g = rowOf(p.green, ty);
    const float* pq = rowOf(p.pqDir, ty);
    float* other = t.Colour(first, ty) == CfaColour::Red ? rowOf(p.blue, ty) : rowOf(p.red, ty);
    const std::ptrdiff_t nw = -W - 1, se = W + 1, ne = -W + 1, sw = W - 1;
    for (int x = first; x < last; x += 2) {
      const auto difference = [&](std::ptrdiff_t d) { return c[x + d] - g[x + d]; };
      const auto gradient = [&](std::ptrdiff_t d) {
        return eps + std::fabs(c[x + d] - c[x - d]) + std::fabs(c[x + d] - c[x + 3 * d]) +
               std::fabs(g[x] - g[x + 2 * d]);
      };
      const float pEst = Blend(difference(nw), gradient(nw), difference(se), gradient(se));
      const float qEst = Blend(difference(ne), gradient(ne), difference(sw), gradient(sw));
      const float around = 0.25f * (pq[x - W - 1] + pq[x - W + 1] + pq[x + W - 1] + pq[x + W + 1]);
      const float disc = Refined(pq[x], around);
      other[x] = g[x] + disc * qEst + (1.0f - disc) * pEst;
    }
  });
  // 5. Red and blue at green photosites, from vertical and horizontal colour differences.
  ForClass(t, margin - 1, isGreen, [&](int ty, int first, int last) {
    const float* g = rowOf(p.green, ty);
    const float* vh = rowOf(p.vhDir, ty);
    for (std::vector<float>* plane : {&p.red, &p.blue}) {
      float* xr = rowOf(*plane, ty);
      for (int x = first; x < last; x += 2) {
        const auto difference = [&](std::ptrdiff_t d) { return xr[x + d] - g[x + d]; };
        const auto gradient = [&](std::ptrdiff_t d) {
          return eps + std::fabs(xr[x + d] - xr[x - d]) + std::fabs(g[x] - g[x + 2 * d]) +
                 std::fabs(xr[x + d] - xr[x + 3 * d]);
        };
        const float around = 0.25f * (vh[x - W - 1] + vh[x - W + 1] + vh[x + W - 1] + vh[x + W + 1]);
        const float disc = Refined(vh[x], around);
        const float vEst = Blend(difference(-W), gradient(-W), difference(W), gradient(W));
        const float hEst = Blend(difference(-1), gradient(-1), difference(1), gradient(1));
        xr[x] = g[x] + disc * hEst + (1.0f - disc) * vEst;
      }
    }
  });
  const std::size_t outWidth = std::size_t(w - 2 * margin);
  for (int ty = margin; ty < h - margin; ++ty) {
    float* out = rgb + std::size_t(ty - margin) * outWidth * 3;
    const float* r = rowOf(p.red, ty) + margin;
    const float* g = rowOf(p.green, ty) + margin;
    const float* b = rowOf(p.blue, ty) + margin;
    for (std::size_t x = 0; x < outWidth; ++x) out[x * 3] = r[x], out[x * 3 + 1] = g[x], out[x * 3 + 2] = b[x];
  }
}

// Runs the method tile by tile; sink(x0, x1, y0, y1, rgbTile) stores that part of the frame
// ((x1 - x0) x 3 floats a row).
template <typename Sample, typename Sink>
void DebayerTiles(const Sample* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, float eps, WorkerPool* pool, Sink&& sink) {
  const bool bilinear = method == DebayerMethod::Bilinear;
  const int rows = bilinear ? kBilinearBandRows : kRcdBandRows;
  // The ratio-corrected method's planes of one tile stay in a core's cache.
  const int columns = bilinear ? width : kRcdTileColumns;
  const int margin = bilinear ? kBilinearMargin : kRcdMargin;
  const int across = (width + columns - 1) / columns;
  const int down = (height + rows - 1) / rows;
  const int threads = pool ? pool->Threads() : 1;
  struct Scratch {
    Tile tile;
    RcdPlanes planes;
    std::vector<float> rgb;
  };
  std::vector<Scratch> scratch(std::size_t(std::max(threads, 1)));
  const auto body = [&](std::int64_t begin, std::int64_t end, int thread) {
    Scratch& s = scratch[std::size_t(thread)];
    for (std::int64_t tile = begin; tile < end; ++tile) {
      const int y0 = int(tile / across) * rows;
      const int y1 = std::min(height, y0 + rows);
      const int x0 = int(tile % across) * columns;
      const int x1 = std::min(width, x0 + columns);
      FillTile(mosaic, width, height, cell, x0, x1, y0, y1, margin, s.tile);
      s.rgb.resize(std::size_t(x1 - x0) * std::size_t(y1 - y0) * 3);
      if (bilinear)
        BilinearBand(s.tile, s.rgb.data());
      else
        RcdBand(s.tile, eps, s.planes, s.rgb.data());
      sink(x0, x1, y0, y1, s.rgb.data());
    }
  };
  const std::int64_t tiles = std::int64_t(across) * down;
  if (pool)
    pool->ParallelFor(tiles, 1, threads, body);
  else
    body(0, tiles, 0);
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
  DebayerTiles(mosaic, width, height, cell, method, GradientFloor(peak), pool,
               [&](int x0, int x1, int y0, int y1, const float* tile) {
                 const std::size_t n = std::size_t(x1 - x0) * 3;
                 for (int y = y0; y < y1; ++y)
                   std::copy(tile + std::size_t(y - y0) * n, tile + std::size_t(y - y0 + 1) * n,
                             rgb + (std::size_t(y) * std::size_t(width) + std::size_t(x0)) * 3);
               });
}

void DebayerWords(const std::uint16_t* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, std::uint16_t* rgb, WorkerPool* pool) {
  if (TooSmall(mosaic, width, height, nullptr, rgb)) return;
  const std::uint16_t peak = *std::max_element(mosaic, mosaic + std::size_t(width) * std::size_t(height));
  DebayerTiles(mosaic, width, height, cell, method, GradientFloor(float(peak)), pool,
               [&](int x0, int x1, int y0, int y1, const float* tile) {
                 const std::size_t n = std::size_t(x1 - x0) * 3;
                 for (int y = y0; y < y1; ++y) {
                   const float* band = tile + std::size_t(y - y0) * n;
                   std::uint16_t* out = rgb + (std::size_t(y) * std::size_t(width) + std::size_t(x0)) * 3;
                   for (std::size_t i = 0; i < n; ++i) {
                   // Adding and taking away 2^23 rounds a float below 2^23 to an integer,
                   // halves to even, in a form the compiler vectorises.
                   const float v = std::clamp(band[i], 0.0f, 65535.0f);
                     out[i] = std::uint16_t((v + 8388608.0f) - 8388608.0f);
                   }
                 }
               });
}

}  // namespace framestack
