// The Lanczos-3 weights both resamplers use, for fractional offsets in steps of 1/kSteps px:
// positions are off by at most 1/(2 kSteps) px, far below what the stars can tell, and no sin
// is needed a pixel. One table, so the 16-bit and the float resampler cannot drift apart.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace framestack {

struct LanczosTable {
  static constexpr int kSteps = 1024;
  // kSteps + 1 rows: the six taps ix - 2 .. ix + 3 for an offset of q / kSteps, normalised to
  // sum 1; on a pixel centre exactly the pixel itself.
  std::vector<std::array<float, 6>> weights;
  LanczosTable();
};

// Made on first use (thread-safe); call once before threads need it.
const LanczosTable& Lanczos();

// The same weights as rows of eight, the last two zero, for the vector kernels that load a
// row's taps as eight floats (made on first use, as Lanczos()).
const std::vector<float>& PaddedLanczosWeights();

// Whether this processor runs the AVX2 kernels (asked once).
bool ProcessorHasAvx2();

// floor for the positions the resamplers meet (above -1), without a call.
inline int Floor(double u) {
  return int(u + 1.0) - 1;
}

// The frame pixels Lanczos-3 reads for the output tile [x0, x1) x [y0, y1) under an affine
// map (X, Y): the positions of the tile lie within those of its corners, and a pixel's taps
// reach 2 px below and 3 px above its position, with a pixel to spare for the rounding.
struct FrameBlock {
  int X = 0, Y = 0, Width = 0, Height = 0;
};
template <class Map>
FrameBlock LanczosBlock(const Map& matrix, int x0, int y0, int x1, int y1, int frameWidth,
                        int frameHeight) {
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
  return {int(lx), int(ly), int(hx) - int(lx), int(hy) - int(ly)};
}

}  // namespace framestack
