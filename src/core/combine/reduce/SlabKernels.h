// The four reductions over a frame-major slab: sample f of position i lies at
// slab[f * stride + i], and each position (one channel of one pixel) is reduced across the
// frames on its own. Positions are taken a block at a time, one per vector lane: the
// samples are sorted by a fixed network of min/max steps, so no position branches on its
// data and no call is made per position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/combine/reduce/CombineOperation.h"

namespace framestack {

// Comparator pairs (i < j) of a sorting network for n samples.
std::vector<std::pair<int, int>> SortingNetwork(int n);

// What a reduction can give besides its rounded value, per position; null: not wanted.
struct ReduceExtras {
  // The method's value before its final rounding: the mean of the kept samples (Average,
  // Sigma Clipping), the median, the mean of the middle two for an even count (Median), the
  // mean after replacement (Sigma Median Clipping).
  float* Linear = nullptr;
  // Samples the clipping passes removed (Sigma Clipping) or replaced (Sigma Median Clipping;
  // a sample replaced again in a later pass counts again), at most 65535; 0 for the others.
  std::uint16_t* Rejected = nullptr;
};

class SlabReducer {
 public:
  SlabReducer(ReduceMethod method, int frames);

  // out[i] for positions i = 0 .. positions - 1.
  void Reduce(const std::uint16_t* slab, std::size_t stride, std::size_t positions,
              std::uint16_t* out);
  // The same values in out, and the extras asked for. A separate build of the kernels, so
  // the plain call above pays nothing for them.
  void Reduce(const std::uint16_t* slab, std::size_t stride, std::size_t positions,
              std::uint16_t* out, const ReduceExtras& extras);

  static constexpr int Lanes = 32;

 private:
  template <bool Extras>
  void ReduceAll(const std::uint16_t* slab, std::size_t stride, std::size_t positions,
                 std::uint16_t* out, const ReduceExtras& extras);
  template <bool Extras>
  void ReduceBlock(const std::uint16_t* slab, std::size_t stride, std::size_t first, int lanes,
                   std::uint16_t* out, float* linear, std::uint16_t* rejected);

  ReduceMethod method_;
  int frames_;
  std::vector<std::pair<int, int>> network_;
  std::vector<std::uint16_t> block_;    // frames x Lanes
  std::vector<std::uint64_t> sums_;     // (frames + 1) x Lanes prefix sums of the sorted block
  std::vector<std::uint64_t> squares_;  // and of their squares
};

}  // namespace framestack
