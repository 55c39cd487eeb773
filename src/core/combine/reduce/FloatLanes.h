// Blocks of float32 samples reduced many positions at a time: a block holds FloatLanes
// positions ("lanes"), sample f of lane l at block[f * FloatLanes + l], none missing. The
// lanes share every operation, each in its own vector element, so each lane's result is the
// one its position alone gives by the same definition, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace framestack {

constexpr int FloatLanes = 32;

// The order the sorts of float samples (none NaN) follow: by value, and -0 before +0, so that
// a series has one sorted order whatever its samples' order and whichever sort is used.
inline std::int32_t FloatOrderKey(float v) {
  std::int32_t bits;
  __builtin_memcpy(&bits, &v, sizeof bits);
  return bits ^ ((bits >> 31) & 0x7fffffff);
}
inline bool FloatBefore(float a, float b) {
  return FloatOrderKey(a) < FloatOrderKey(b);
}

// Sorts every lane of a block of rows (frames) by the network (SortingNetwork) in the order of
// FloatOrderKey: a vector min and max a step, no branch on the data. The only NaN a block may
// hold is the positive quiet one of LoadLanes, which sorts last.
void SortFloatLanes(float* block, int rows, const std::pair<int, int>* network, std::size_t steps);

// Sigma clipping of a sorted block (n samples a lane, n >= 3): passes about the median m of
// the kept samples with deviation sqrt(sum (v - m)^2 / k) (Winsorized: that deviation made
// robust first, as RejectionKernels.h says), keeping m - KappaLow dev <= v <= m + KappaHigh
// dev, until a pass keeps every sample, or Passes passes, or with Converge while more than 3
// are kept. The kept samples of a lane are the range [Lo, Hi) of its sorted ones. With
// present, lane l has only its first present[l] rows (the others missing, sorted last); a lane
// with fewer than 3 is only averaged (and one with none gives NaN of no fixed sign).
struct LaneClipRule {
  double KappaLow = 1.0;
  double KappaHigh = 1.0;
  int Passes = 3;
  bool Converge = false;
  bool Winsorized = false;
  // A pass that would keep no sample: with EmptyStops it is not made; without, the block is
  // left to the caller (ClipSortedLanes returns false).
  bool EmptyStops = true;
};

struct LaneClip {
  std::int32_t Lo[FloatLanes];
  std::int32_t Hi[FloatLanes];
  float Mean[FloatLanes];  // of the kept samples, summed in double in sorted order
};

// scratch: n x FloatLanes doubles, twice that for Winsorized (its first n x FloatLanes then
// hold the block as doubles).
bool ClipSortedLanes(const float* block, int n, const LaneClipRule& rule, double* scratch,
                     LaneClip& out, const std::int32_t* present = nullptr);

// The median of each lane of a sorted block (n samples a lane, n >= 1): the middle one, or the
// mean of the middle two in double, as a float.
void MedianOfSortedLanes(const float* block, int n, float* out);

// Sigma median clipping of a sorted block (n samples a lane, n >= 3): up to passes passes
// about the median m of all n with deviation sqrt(sum (v - m)^2 / n), each replacing the
// samples below m - kappaLow dev or above m + kappaHigh dev by float(m) and sorting again,
// until a pass replaces none; then the mean of the n, summed in double in sorted order.
// replaced: how many replacements a lane made. The block is left sorted.
void SigmaMedianClipLanes(float* block, int n, const std::pair<int, int>* network,
                          std::size_t steps, double kappaLow, double kappaHigh, int passes,
                          float* mean, std::int32_t* replaced);

}  // namespace framestack
