// The Lanczos-3 weights both resamplers use, for fractional offsets in steps of 1/kSteps px:
// positions are off by at most 1/(2 kSteps) px, far below what the stars can tell, and no sin
// is needed a pixel. One table, so the 16-bit and the float resampler cannot drift apart.
#pragma once

#include <array>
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

// floor for the positions the resamplers meet (above -1), without a call.
inline int Floor(double u) {
  return int(u + 1.0) - 1;
}

}  // namespace framestack
