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
#include <bit>
#include <memory>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "core/base/Paths.h"
#include "core/base/Rounding.h"

namespace framestack {
namespace {

// Photosites beyond a band that each method reads (kept even, so parities stay the frame's),
// and the band heights: bands small enough that their planes stay in the caches.
constexpr int kRcdMargin = 14;
constexpr int kBilinearMargin = 2;
constexpr int kVngMargin = 2;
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

// The row loops are built for AVX2 and for any x86-64 processor, and the loader picks one
// when the program starts: the same single-precision operations either way (no fused
// multiply-add), so the same bits, twice the lanes.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
#define FS_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define FS_ROW_LOOP
#endif

// first ? a : b, by masking bits: the compiler vectorises it where a branch on a float it
// would have to compute ahead (which might trap) stops it.
inline float Pick(bool first, float a, float b) {
  const std::uint32_t mask = 0u - std::uint32_t(first);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(a) & mask) | (std::bit_cast<std::uint32_t>(b) & ~mask));
}

// std::clamp(v, lo, hi), NaN included, in the same branch-free form.
inline float Clamp(float v, float lo, float hi) { return Pick(v < lo, lo, Pick(hi < v, hi, v)); }

// Photosites of a mosaic held in memory: rows stride samples apart, the first held one being
// frame photosite (firstColumn, firstRow); a whole frame starts at (0, 0).
template <typename Sample>
struct MosaicRows {
  const Sample* data = nullptr;
  std::ptrdiff_t stride = 0;
  int firstColumn = 0;
  int firstRow = 0;
  const Sample* Row(int y) const { return data + std::ptrdiff_t(y - firstRow) * stride; }
};

// Columns [x0 - margin, x1 + margin) and rows [y0 - margin, y1 + margin) of the mosaic.
template <typename Sample>
void FillTile(const MosaicRows<Sample>& mosaic, int width, int height, const BayerCell& cell,
              int x0, int x1, int y0, int y1, int margin, Tile& tile) {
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
  const int held = mosaic.firstColumn;
  for (int ty = 0; ty < tile.height; ++ty) {
    const int y = Mirror(y0 - margin + ty, height);
    const Sample* row = mosaic.Row(y);
    float* out = tile.cfa.data() + std::size_t(ty) * std::size_t(tile.width);
    for (int tx = 0; tx < lo; ++tx) out[tx] = float(row[Mirror(start + tx, width) - held]);
    if (hi > lo) {
      const Sample* direct = row + (start + lo - held);
      for (int tx = lo; tx < hi; ++tx) out[tx] = float(direct[tx - lo]);
    }
    for (int tx = hi; tx < tile.width; ++tx) out[tx] = float(row[Mirror(start + tx, width) - held]);
  }
}

// One output row of a band as three planes of (x1 - x0) floats, handed to the sink that
// stores it.
struct RowPlanes {
  std::vector<float> red, green, blue;
  void Resize(std::size_t n) {
    for (auto* plane : {&red, &green, &blue}) plane->resize(n);
  }
};

// The row's sampled colour other than green (red or blue) and the tile column parity where it
// is sampled.
struct RowKind {
  CfaColour sampled;
  int parity;
};
RowKind KindOf(const Tile& t, int ty) {
  const CfaColour even = t.Colour(0, ty);
  return even == CfaColour::Green ? RowKind{t.Colour(1, ty), 1} : RowKind{even, 0};
}

// One row of n pixels from c (the row's first output photosite; rows W apart): the
// candidates of every pixel, and the ones its colour needs selected into the sampled colour's
// plane, green's and the third colour's.
FS_ROW_LOOP void BilinearRow(const float* __restrict c, std::ptrdiff_t W, int n, int sampledParity,
                 float* __restrict own, float* __restrict green, float* __restrict third) {
  for (int x = 0; x < n; ++x) {
    const float sum = c[x - 1] + c[x + 1];
    const float cross = 0.25f * (sum + c[x - W] + c[x + W]);
    const float diagonal = 0.25f * (c[x - W - 1] + c[x - W + 1] + c[x + W - 1] + c[x + W + 1]);
    const float sides = 0.5f * sum;
    const float ends = 0.5f * (c[x - W] + c[x + W]);
    const bool sampled = (x & 1) == sampledParity;
    own[x] = Pick(sampled, c[x], sides);
    green[x] = Pick(sampled, cross, c[x]);
    third[x] = Pick(sampled, diagonal, ends);
  }
}

// Output rows ty in [margin, tile.height - margin) of the tile, row by row into sink(ty, r, g,
// b). Every pixel's candidates are computed and the one its colour needs is selected, so the
// loop runs over every column without a branch.
template <typename RowSink>
void BilinearBand(const Tile& t, RowPlanes& planes, RowSink&& sink) {
  const int margin = t.margin;
  const int w = t.width;
  const std::ptrdiff_t W = w;
  const int n = w - 2 * margin;
  planes.Resize(std::size_t(n));
  for (int ty = margin; ty < t.height - margin; ++ty) {
    const RowKind kind = KindOf(t, ty);
    const float* __restrict c = t.cfa.data() + std::ptrdiff_t(ty) * W + margin;
    // The sampled colour's plane, green's, and the third colour's.
    float* __restrict own = (kind.sampled == CfaColour::Red ? planes.red : planes.blue).data();
    float* __restrict green = planes.green.data();
    float* __restrict third = (kind.sampled == CfaColour::Red ? planes.blue : planes.red).data();
    BilinearRow(c, W, n, (kind.parity + margin) & 1, own, green, third);
    sink(ty, planes.red.data(), planes.green.data(), planes.blue.data());
  }
}

// The variable-number-of-gradients method (Chang, Cheung and Pang, 1999): at every photosite,
// eight gradients over its 5 x 5 neighbourhood, one for each compass direction; the directions
// whose gradient is at most 1.5 x the least + 0.5 x (the greatest - the least) are the smooth
// ones. The missing colours are the sampled one plus the mean colour differences over the
// smooth directions, each direction's colours averaged from its own photosites.
//
// A centre is either red/blue ("own" colour, green at its sides, the "other" colour on its
// diagonals) or green (the "across" colour left and right, the "along" colour above and below).
// In offsets from the centre the gradients read the same photosites for both kinds, except
// the diagonal ones, which for a green centre weigh only same-colour pairs across it.
// 1.5 x the least gradient + 0.5 x (the greatest - the least): the smooth directions' bound.
// Written out (std::min and std::max by Pick) so the loop around it vectorises.
[[gnu::always_inline]] inline float Threshold(const float (&g)[8]) {
  float lo = g[0], hi = g[0];
#define FS_VNG_STEP(i) lo = Pick(g[i] < lo, g[i], lo), hi = Pick(hi < g[i], g[i], hi)
  FS_VNG_STEP(1); FS_VNG_STEP(2); FS_VNG_STEP(3); FS_VNG_STEP(4); FS_VNG_STEP(5); FS_VNG_STEP(6); FS_VNG_STEP(7);
#undef FS_VNG_STEP
  return 1.5f * lo + 0.5f * (hi - lo);
}

// The photosites of one centre, by offset (rows down, columns right).
struct Around {
  const float* c;
  std::ptrdiff_t W;
  float operator()(int dy, int dx) const { return c[dy * W + dx]; }
  float Diff(int y0, int x0, int y1, int x1) const { return std::fabs((*this)(y0, x0) - (*this)(y1, x1)); }
};

// Direction (Dy, Dx) at a centre: its gradient for a red/blue centre and for a green one (the
// same along rows and columns), and the colours along it for each kind of centre.
template <int Dy, int Dx>
struct VngDirection {
  static constexpr bool kStraight = Dy == 0 || Dx == 0;
  static constexpr int kPy = Dx, kPx = Dy;  // perpendicular to a straight direction
  [[gnu::always_inline]] static float Straight(const Around& a) {
    return a.Diff(Dy, Dx, -Dy, -Dx) + a.Diff(2 * Dy, 2 * Dx, 0, 0) +
           0.5f * (a.Diff(Dy - kPy, Dx - kPx, -Dy - kPy, -Dx - kPx) + a.Diff(Dy + kPy, Dx + kPx, -Dy + kPy, -Dx + kPx) +
                   a.Diff(2 * Dy - kPy, 2 * Dx - kPx, -kPy, -kPx) + a.Diff(2 * Dy + kPy, 2 * Dx + kPx, kPy, kPx));
  }
  [[gnu::always_inline]] static float DiagonalAtColour(const Around& a) {
    return a.Diff(Dy, Dx, -Dy, -Dx) + a.Diff(2 * Dy, 2 * Dx, 0, 0) +
           0.5f * (a.Diff(Dy, 0, 0, -Dx) + a.Diff(0, Dx, -Dy, 0) + a.Diff(2 * Dy, Dx, Dy, 0) + a.Diff(Dy, 2 * Dx, 0, Dx));
  }
  [[gnu::always_inline]] static float DiagonalAtGreen(const Around& a) {
    return a.Diff(Dy, Dx, -Dy, -Dx) + a.Diff(2 * Dy, 2 * Dx, 0, 0) + a.Diff(2 * Dy, Dx, 0, -Dx) + a.Diff(Dy, 2 * Dx, Dy, 0);
  }
  // The own, second and third colours along the direction at a red/blue centre.
  [[gnu::always_inline]] static void AtColour(const Around& a, float centre, float& o, float& p, float& q) {
    o = 0.5f * (a(2 * Dy, 2 * Dx) + centre);
    if constexpr (kStraight) {
      p = a(Dy, Dx);
      q = 0.5f * (a(Dy - kPy, Dx - kPx) + a(Dy + kPy, Dx + kPx));
    } else {
      p = 0.25f * (a(Dy, 0) + a(0, Dx) + a(2 * Dy, Dx) + a(Dy, 2 * Dx));
      q = a(Dy, Dx);
    }
  }
  // The same at a green centre: second the colour across (left and right), third along.
  [[gnu::always_inline]] static void AtGreen(const Around& a, float centre, float& o, float& p, float& q) {
    if constexpr (Dx == 0) {  // vertical: the along colour sampled, the across averaged
      o = 0.5f * (a(2 * Dy, 0) + centre);
      q = a(Dy, 0);
      p = 0.25f * (a(2 * Dy, -1) + a(2 * Dy, 1) + a(0, -1) + a(0, 1));
    } else if constexpr (Dy == 0) {  // horizontal: the across colour sampled, the along averaged
      o = 0.5f * (a(0, 2 * Dx) + centre);
      p = a(0, Dx);
      q = 0.25f * (a(-1, 0) + a(-1, 2 * Dx) + a(1, 0) + a(1, 2 * Dx));
    } else {
      o = a(Dy, Dx);
      p = 0.5f * (a(2 * Dy, Dx) + a(0, Dx));
      q = 0.5f * (a(Dy, 0) + a(Dy, 2 * Dx));
    }
  }
};

// The sums of the smooth directions' own, second and third colours and their number; an
// unselected direction adds zeros, which leaves a sum as it is (no sum is ever -0).
struct VngSums {
  float own = 0, second = 0, third = 0, count = 0;
  [[gnu::always_inline]] void Add(bool smooth, float o, float p, float q) {
    own += Pick(smooth, o, 0.0f), second += Pick(smooth, p, 0.0f), third += Pick(smooth, q, 0.0f);
    count += Pick(smooth, 1.0f, 0.0f);
  }
};

template <int Dy, int Dx>
[[gnu::always_inline]] inline void AddDirection(const Around& a, float centre, float gColour, float limitColour, float gGreen, float limitGreen,
                  VngSums& colour, VngSums& green) {
  float o, p, q;
  VngDirection<Dy, Dx>::AtColour(a, centre, o, p, q);
  colour.Add(gColour <= limitColour, o, p, q);
  VngDirection<Dy, Dx>::AtGreen(a, centre, o, p, q);
  green.Add(gGreen <= limitGreen, o, p, q);
}

// One row of n pixels from c (the row's first output photosite; rows W apart), whose red or
// blue photosites are those of column parity `parity`: both kinds of centre are worked out at
// every column and the pixel's own kind selected, so the loop runs without a branch. own: the
// plane of the row's red or blue; third: of the colour on the rows above and below.
FS_ROW_LOOP void VngRow(const float* __restrict c, std::ptrdiff_t W, int n, int parity, float* __restrict own,
            float* __restrict green, float* __restrict third) {
  for (int x = 0; x < n; ++x) {
    const Around a{c + x, W};
    const float centre = a(0, 0);
    // N, E, S, W, NE, SE, SW, NW.
    const float straight[4] = {VngDirection<-1, 0>::Straight(a), VngDirection<0, 1>::Straight(a),
                               VngDirection<1, 0>::Straight(a), VngDirection<0, -1>::Straight(a)};
    const float gc[8] = {straight[0], straight[1], straight[2], straight[3],
                         VngDirection<-1, 1>::DiagonalAtColour(a), VngDirection<1, 1>::DiagonalAtColour(a),
                         VngDirection<1, -1>::DiagonalAtColour(a), VngDirection<-1, -1>::DiagonalAtColour(a)};
    const float gg[8] = {straight[0], straight[1], straight[2], straight[3],
                         VngDirection<-1, 1>::DiagonalAtGreen(a), VngDirection<1, 1>::DiagonalAtGreen(a),
                         VngDirection<1, -1>::DiagonalAtGreen(a), VngDirection<-1, -1>::DiagonalAtGreen(a)};
    const float lc = Threshold(gc), lg = Threshold(gg);
    VngSums sc, sg;
    AddDirection<-1, 0>(a, centre, gc[0], lc, gg[0], lg, sc, sg);
    AddDirection<0, 1>(a, centre, gc[1], lc, gg[1], lg, sc, sg);
    AddDirection<1, 0>(a, centre, gc[2], lc, gg[2], lg, sc, sg);
    AddDirection<0, -1>(a, centre, gc[3], lc, gg[3], lg, sc, sg);
    AddDirection<-1, 1>(a, centre, gc[4], lc, gg[4], lg, sc, sg);
    AddDirection<1, 1>(a, centre, gc[5], lc, gg[5], lg, sc, sg);
    AddDirection<1, -1>(a, centre, gc[6], lc, gg[6], lg, sc, sg);
    AddDirection<-1, -1>(a, centre, gc[7], lc, gg[7], lg, sc, sg);
    const bool colour = (x & 1) == parity;
    const float o = Pick(colour, sc.own, sg.own);
    const float count = Pick(colour, sc.count, sg.count);
    const float second = centre + (Pick(colour, sc.second, sg.second) - o) / count;
    const float rest = centre + (Pick(colour, sc.third, sg.third) - o) / count;
    // At a red/blue centre the second colour is green; at a green one, the row's red/blue.
    own[x] = Pick(colour, centre, second);
    green[x] = Pick(colour, second, centre);
    third[x] = rest;
  }
}

template <typename RowSink>
void VngBand(const Tile& t, RowPlanes& planes, RowSink&& sink) {
  const int margin = t.margin;
  const std::ptrdiff_t W = t.width;
  const int n = t.width - 2 * margin;
  planes.Resize(std::size_t(n));
  for (int ty = margin; ty < t.height - margin; ++ty) {
    const RowKind kind = KindOf(t, ty);
    const bool red = kind.sampled == CfaColour::Red;
    VngRow(t.cfa.data() + std::ptrdiff_t(ty) * W + margin, W, n, (kind.parity + margin) & 1,
           (red ? planes.red : planes.blue).data(), planes.green.data(), (red ? planes.blue : planes.red).data());
    sink(ty, planes.red.data(), planes.green.data(), planes.blue.data());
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
  return Pick(std::fabs(0.5f - central) < std::fabs(0.5f - neighbourhood), neighbourhood, central);
}

// (a * wb + b * wa) / (wa + wb): each estimate weighted by the other side's gradient.
inline float Blend(float estA, float gradA, float estB, float gradB) {
  return (estA * gradB + estB * gradA) / (gradA + gradB);
}

// The steps' rows, each a loop over raw rows (W floats apart) the compiler vectorises. Steps 3
// to 5 compute every photosite's candidate and select by its colour, so they run over every
// column without a branch; the candidates of the wrong photosites read neighbours of no
// meaning and are thrown away, and so are the values steps 3 and 4 leave at green photosites
// of the red and blue planes, which nothing reads.
FS_ROW_LOOP void RcdResponses(const float* __restrict c, std::ptrdiff_t W, int x0, int x1, float* __restrict av,
                  float* __restrict ah, float* __restrict ap, float* __restrict aq) {
  for (int x = x0; x < x1; ++x) {
    av[x] = Square(c[x - W] - c[x + W]) + Square(0.5f * (2.0f * c[x] - c[x - 2 * W] - c[x + 2 * W]));
    ah[x] = Square(c[x - 1] - c[x + 1]) + Square(0.5f * (2.0f * c[x] - c[x - 2] - c[x + 2]));
    ap[x] = Square(c[x - W - 1] - c[x + W + 1]);
    aq[x] = Square(c[x - W + 1] - c[x + W - 1]);
  }
}

FS_ROW_LOOP void RcdDiscrimination(const float* __restrict av, const float* __restrict ah, const float* __restrict ap,
                       const float* __restrict aq, std::ptrdiff_t W, int x0, int x1, float eps2,
                       float* __restrict vh, float* __restrict pq) {
  for (int x = x0; x < x1; ++x) {
    const float v = av[x - W] + av[x] + av[x + W];
    const float hz = ah[x - 1] + ah[x] + ah[x + 1];
    const float pd = ap[x - W - 1] + ap[x] + ap[x + W + 1];
    const float qd = aq[x - W + 1] + aq[x] + aq[x + W - 1];
    vh[x] = v / (v + hz + eps2);
    pq[x] = pd / (pd + qd + eps2);
  }
}

FS_ROW_LOOP void RcdLowPass(const float* __restrict c, std::ptrdiff_t W, int x0, int x1, float* __restrict lp) {
  for (int x = x0; x < x1; ++x)
    lp[x] = 0.25f * c[x] + 0.125f * (c[x - 1] + c[x + 1] + c[x - W] + c[x + W]) +
            0.0625f * (c[x - W - 1] + c[x - W + 1] + c[x + W - 1] + c[x + W + 1]);
}

// Green at the photosites of column parity `parity`, the sample elsewhere.
FS_ROW_LOOP void RcdGreen(const float* __restrict c, const float* __restrict lowPass, const float* __restrict vh,
              std::ptrdiff_t W, int x0, int x1, int parity, float eps, float* __restrict g,
              float* __restrict sampled) {
  for (int x = x0; x < x1; ++x) {
    const float lp = lowPass[x];
    const auto estimate = [&](std::ptrdiff_t d) {
      const float ratio = 2.0f * lp / (eps + lp + lowPass[x + 2 * d]);
      return c[x + d] * Clamp(ratio, 0.0f, 2.0f);
    };
    const auto gradient = [&](std::ptrdiff_t d) {
      return eps + std::fabs(c[x + d] - c[x - d]) + std::fabs(c[x] - c[x + 2 * d]) +
             std::fabs(c[x + d] - c[x + 3 * d]) + std::fabs(c[x + 2 * d] - c[x + 4 * d]);
    };
    const float vEst = Blend(estimate(-W), gradient(-W), estimate(W), gradient(W));
    const float hEst = Blend(estimate(-1), gradient(-1), estimate(1), gradient(1));
    const float around = 0.25f * (vh[x - W - 1] + vh[x - W + 1] + vh[x + W - 1] + vh[x + W + 1]);
    const float disc = Refined(vh[x], around);
    const float interpolated = disc * hEst + (1.0f - disc) * vEst;
    g[x] = Pick((x & 1) == parity, interpolated, c[x]);
    sampled[x] = c[x];
  }
}

FS_ROW_LOOP void RcdDiagonal(const float* __restrict c, const float* __restrict g, const float* __restrict pq,
                 std::ptrdiff_t W, int x0, int x1, float eps, float* __restrict other) {
  const std::ptrdiff_t nw = -W - 1, se = W + 1, ne = -W + 1, sw = W - 1;
  for (int x = x0; x < x1; ++x) {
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
}

// One colour plane xr at the green photosites (those not of column parity `parity`), kept
// where it was sampled, into result[0, n).
FS_ROW_LOOP void RcdAtGreen(const float* __restrict xr, const float* __restrict g, const float* __restrict vh,
                std::ptrdiff_t W, int n, int parity, float eps, float* __restrict result) {
  for (int x = 0; x < n; ++x) {
    const auto difference = [&](std::ptrdiff_t d) { return xr[x + d] - g[x + d]; };
    const auto gradient = [&](std::ptrdiff_t d) {
      return eps + std::fabs(xr[x + d] - xr[x - d]) + std::fabs(g[x] - g[x + 2 * d]) +
             std::fabs(xr[x + d] - xr[x + 3 * d]);
    };
    const float around = 0.25f * (vh[x - W - 1] + vh[x - W + 1] + vh[x + W - 1] + vh[x + W + 1]);
    const float disc = Refined(vh[x], around);
    const float vEst = Blend(difference(-W), gradient(-W), difference(W), gradient(W));
    const float hEst = Blend(difference(-1), gradient(-1), difference(1), gradient(1));
    const float interpolated = g[x] + disc * hEst + (1.0f - disc) * vEst;
    result[x] = Pick((x & 1) == parity, xr[x], interpolated);
  }
}

template <typename RowSink>
void RcdBand(const Tile& t, float eps, RcdPlanes& p, RowPlanes& out, RowSink&& sink) {
  const int margin = t.margin;
  const int w = t.width;
  const int h = t.height;
  p.Resize(std::size_t(w) * std::size_t(h));
  const std::ptrdiff_t W = w;
  const auto rowOf = [&](std::vector<float>& plane, int ty) { return plane.data() + std::ptrdiff_t(ty) * W; };
  const auto cfaRow = [&](int ty) { return t.cfa.data() + std::ptrdiff_t(ty) * W; };
  // 1. Directional discrimination (and its diagonal twin for step 4): squared high-pass
  // responses per photosite, summed over three photosites along each direction. The planes
  // of later steps hold the responses meanwhile.
  for (int ty = 2; ty < h - 2; ++ty)
    RcdResponses(cfaRow(ty), W, 2, w - 2, rowOf(p.red, ty), rowOf(p.blue, ty), rowOf(p.green, ty),
                 rowOf(p.lowPass, ty));
  for (int ty = 3; ty < h - 3; ++ty)
    RcdDiscrimination(rowOf(p.red, ty), rowOf(p.blue, ty), rowOf(p.green, ty), rowOf(p.lowPass, ty), W, 3,
                      w - 3, eps * eps, rowOf(p.vhDir, ty), rowOf(p.pqDir, ty));
  // 2. Low-pass.
  for (int ty = 1; ty < h - 1; ++ty) RcdLowPass(cfaRow(ty), W, 1, w - 1, rowOf(p.lowPass, ty));
  // 3. Green everywhere; the sampled colours where they were sampled.
  for (int ty = 5; ty < h - 5; ++ty) {
    const RowKind kind = KindOf(t, ty);
    RcdGreen(cfaRow(ty), rowOf(p.lowPass, ty), rowOf(p.vhDir, ty), W, 5, w - 5, kind.parity, eps,
             rowOf(p.green, ty), kind.sampled == CfaColour::Red ? rowOf(p.red, ty) : rowOf(p.blue, ty));
  }
  // 4. Blue at red and red at blue photosites, from diagonal colour differences.
  for (int ty = 9; ty < h - 9; ++ty) {
    const RowKind kind = KindOf(t, ty);
    RcdDiagonal(cfaRow(ty), rowOf(p.green, ty), rowOf(p.pqDir, ty), W, 9, w - 9, eps,
                kind.sampled == CfaColour::Red ? rowOf(p.blue, ty) : rowOf(p.red, ty));
  }
  // 5. Red and blue at green photosites, from vertical and horizontal colour differences,
  // straight into the output rows.
  const int outWidth = w - 2 * margin;
  out.Resize(std::size_t(outWidth));
  for (int ty = margin; ty < h - margin; ++ty) {
    const int parity = (KindOf(t, ty).parity + margin) & 1;
    const float* g = rowOf(p.green, ty) + margin;
    const float* vh = rowOf(p.vhDir, ty) + margin;
    RcdAtGreen(rowOf(p.red, ty) + margin, g, vh, W, outWidth, parity, eps, out.red.data());
    RcdAtGreen(rowOf(p.blue, ty) + margin, g, vh, W, outWidth, parity, eps, out.blue.data());
    sink(ty, out.red.data(), g, out.blue.data());
  }
}

int MarginOf(DebayerMethod method) {
  switch (method) {
    case DebayerMethod::Rcd: return kRcdMargin;
    case DebayerMethod::Vng: return kVngMargin;
    case DebayerMethod::Bilinear: break;
  }
  return kBilinearMargin;
}

// A thread's tile and working planes.
struct TileScratch {
  Tile tile;
  RcdPlanes planes;
  RowPlanes row;
};

// Frame columns [x0, x1) and rows [y0, y1) through the method in tiles whose planes stay in a
// core's cache; sink(x0, y, n, r, g, b) stores n pixels of frame row y from column x0, given
// as three planes. Each tile reads only the photosites within the margin around it, so the
// colours do not depend on where the tiles are cut.
template <typename Sample, typename Sink>
void DebayerRange(const MosaicRows<Sample>& mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, float eps, int x0, int x1, int y0, int y1,
                  TileScratch& s, Sink&& sink) {
  const bool rcd = method == DebayerMethod::Rcd;
  const int rows = rcd ? kRcdBandRows : kBilinearBandRows;
  const int columns = rcd ? kRcdTileColumns : x1 - x0;
  const int margin = MarginOf(method);
  for (int ty0 = y0; ty0 < y1; ty0 += rows) {
    const int ty1 = std::min(y1, ty0 + rows);
    for (int tx0 = x0; tx0 < x1; tx0 += columns) {
      const int tx1 = std::min(x1, tx0 + columns);
      FillTile(mosaic, width, height, cell, tx0, tx1, ty0, ty1, margin, s.tile);
      const auto row = [&](int ty, const float* r, const float* g, const float* b) {
        sink(tx0, ty0 + ty - margin, tx1 - tx0, r, g, b);
      };
      switch (method) {
        case DebayerMethod::Bilinear: BilinearBand(s.tile, s.row, row); break;
        case DebayerMethod::Vng: VngBand(s.tile, s.row, row); break;
        case DebayerMethod::Rcd: RcdBand(s.tile, eps, s.planes, s.row, row); break;
      }
    }
  }
}

// Runs the method over the whole frame, bands of rows on the pool's threads; sink(x0, y, n,
// r, g, b, thread) stores n pixels of frame row y from column x0.
template <typename Sample, typename Sink>
void DebayerTiles(const Sample* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, float eps, WorkerPool* pool, Sink&& sink) {
  const bool rcd = method == DebayerMethod::Rcd;
  const int rows = rcd ? kRcdBandRows : kBilinearBandRows;
  const int columns = rcd ? kRcdTileColumns : width;
  const int across = (width + columns - 1) / columns;
  const int down = (height + rows - 1) / rows;
  const int threads = pool ? pool->Threads() : 1;
  const MosaicRows<Sample> whole{mosaic, width, 0, 0};
  std::vector<TileScratch> scratch(std::size_t(std::max(threads, 1)));
  const auto body = [&](std::int64_t begin, std::int64_t end, int thread) {
    TileScratch& s = scratch[std::size_t(thread)];
    for (std::int64_t tile = begin; tile < end; ++tile) {
      const int y0 = int(tile / across) * rows;
      const int x0 = int(tile % across) * columns;
      DebayerRange(whole, width, height, cell, method, eps, x0, std::min(width, x0 + columns), y0,
                   std::min(height, y0 + rows), s,
                   [&](int bx, int y, int n, const float* r, const float* g, const float* b) {
                     sink(bx, y, n, r, g, b, thread);
                   });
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

// Frame row pieces: three planes into R, G, B pixels; floats into 16-bit samples.
FS_ROW_LOOP void Interleave(const float* __restrict r, const float* __restrict g, const float* __restrict b,
                            int n, float* __restrict out) {
  for (int x = 0; x < n; ++x) out[3 * x] = r[x], out[3 * x + 1] = g[x], out[3 * x + 2] = b[x];
}

FS_ROW_LOOP void Interleave(const std::uint16_t* __restrict r, const std::uint16_t* __restrict g,
                            const std::uint16_t* __restrict b, int n, std::uint16_t* __restrict out) {
  for (int x = 0; x < n; ++x) out[3 * x] = r[x], out[3 * x + 1] = g[x], out[3 * x + 2] = b[x];
}

FS_ROW_LOOP void Round(const float* __restrict plane, int n, std::uint16_t* __restrict out) {
  for (int x = 0; x < n; ++x) {
    // Adding and taking away 2^23 rounds a float below 2^23 to an integer, halves to even.
    const float v = Clamp(plane[x], 0.0f, 65535.0f);
    out[x] = std::uint16_t(int((v + 8388608.0f) - 8388608.0f));
  }
}

FS_ROW_LOOP std::uint16_t Peak(const std::uint16_t* __restrict samples, std::size_t n) {
  std::uint16_t peak = 0;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, samples[i]);
  return peak;
}

// The gradients' floor follows the data's scale, so values of any unit behave alike.
float GradientFloor(float peak) { return 1e-5f * std::max(peak, 1e-20f); }

}  // namespace

std::optional<DebayerMethod> ParseDebayerMethod(const std::string& text) {
  const std::string name = UpperAscii(text);
  if (name == "BILINEAR") return DebayerMethod::Bilinear;
  if (name == "RCD") return DebayerMethod::Rcd;
  if (name == "VNG") return DebayerMethod::Vng;
  return std::nullopt;
}

int DebayerMargin(DebayerMethod method) { return MarginOf(method); }

float DebayerGradientFloor(float peak) { return GradientFloor(peak); }

namespace {

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// The largest magnitude is the same number whichever order the values come in: eight lanes,
// then the rest one by one.
[[gnu::target_clones("avx2", "default")]] float FinitePeakLanes(const float* values,
                                                                std::size_t n, float peak) {
  std::size_t i = 0;
  Floats8 lanes = {peak, peak, peak, peak, peak, peak, peak, peak};
  const Floats8 zero = {};
  const Ints8 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff,
                           0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  for (; i + 8 <= n; i += 8) {
    Floats8 x;
    std::memcpy(&x, values + i, sizeof x);
    const Ints8 finite = (x - x) == zero;  // NaN and infinities give NaN
    const Floats8 a = reinterpret_cast<Floats8>(reinterpret_cast<Ints8>(x) & magnitude);
    lanes = (finite & (a > lanes)) ? a : lanes;
  }
  for (int k = 0; k < 8; ++k) peak = std::max(peak, lanes[k]);
  for (; i < n; ++i)
    if (std::isfinite(values[i])) peak = std::max(peak, std::fabs(values[i]));
  return peak;
}

}  // namespace

float FinitePeak(const float* values, std::size_t n, float peak) {
  return FinitePeakLanes(values, n, peak);
}

struct DebayerScratch::Planes {
  TileScratch tiles;
};

DebayerScratch::DebayerScratch() : planes_(std::make_unique<Planes>()) {}
DebayerScratch::~DebayerScratch() = default;
DebayerScratch::DebayerScratch(DebayerScratch&&) noexcept = default;
DebayerScratch& DebayerScratch::operator=(DebayerScratch&&) noexcept = default;

void DebayerBand(const float* region, int regionColumn, int regionRow, int regionWidth, int width,
                 int height, const BayerCell& cell, DebayerMethod method, float eps, int x0, int x1,
                 int y0, int y1, float* rgb, DebayerScratch& scratch) {
  const std::size_t bandWidth = std::size_t(x1 - x0);
  const MosaicRows<float> held{region, regionWidth, regionColumn, regionRow};
  if (width < 2 || height < 2) {
    // Taken as grey, as a whole frame this small is.
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        float* out = rgb + (std::size_t(y - y0) * bandWidth + std::size_t(x - x0)) * 3;
        out[0] = out[1] = out[2] = held.Row(y)[x - regionColumn];
      }
    return;
  }
  DebayerRange(held, width, height, cell, method, eps, x0, x1, y0, y1, scratch.planes_->tiles,
               [&](int bx, int y, int n, const float* r, const float* g, const float* b) {
                 Interleave(r, g, b, n,
                            rgb + (std::size_t(y - y0) * bandWidth + std::size_t(bx - x0)) * 3);
               });
}

void DebayerFloat(const float* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, float* rgb, WorkerPool* pool) {
  if (TooSmall(mosaic, width, height, rgb, nullptr)) return;
  const float peak = FinitePeak(mosaic, std::size_t(width) * std::size_t(height), 0.0f);
  DebayerTiles(mosaic, width, height, cell, method, GradientFloor(peak), pool,
               [&](int x0, int y, int n, const float* r, const float* g, const float* b, int) {
                 Interleave(r, g, b, n, rgb + (std::size_t(y) * std::size_t(width) + std::size_t(x0)) * 3);
               });
}

void DebayerWords(const std::uint16_t* mosaic, int width, int height, const BayerCell& cell,
                  DebayerMethod method, std::uint16_t* rgb, WorkerPool* pool) {
  if (TooSmall(mosaic, width, height, nullptr, rgb)) return;
  const std::uint16_t peak = Peak(mosaic, std::size_t(width) * std::size_t(height));
  // Each thread's rounded row, channel after channel, before it is interleaved.
  std::vector<std::vector<std::uint16_t>> rounded(std::size_t(pool ? pool->Threads() : 1));
  DebayerTiles(mosaic, width, height, cell, method, GradientFloor(float(peak)), pool,
               [&](int x0, int y, int n, const float* r, const float* g, const float* b, int thread) {
                 std::vector<std::uint16_t>& words = rounded[std::size_t(thread)];
                 words.resize(std::size_t(n) * 3);
                 std::uint16_t* const channel[3] = {words.data(), words.data() + n, words.data() + 2 * std::size_t(n)};
                 Round(r, n, channel[0]);
                 Round(g, n, channel[1]);
                 Round(b, n, channel[2]);
                 Interleave(channel[0], channel[1], channel[2], n,
                            rgb + (std::size_t(y) * std::size_t(width) + std::size_t(x0)) * 3);
               });
}

}  // namespace framestack
