/*
 * Reduces a slab of 16-bit samples, laid out frame after frame, to one value per position. Reduce
 * walks the positions in groups of Lanes: averages are summed straight from the slab, while the
 * other methods copy the group to block_, sort all its lanes together with the pairs of network_
 * and read the result from the sorted rows. The scratch buffers are overwritten by each group, so
 * threads must not share a SlabReducer.
 */
#include "core/combine/SlabKernels.h"

#include <algorithm>
#include <cstring>

#include "core/combine/Reducers.h"

namespace framestack {

// The function pointer is the method's identity: a reduction not listed here becomes PerPixel,
// which ReduceBlock has no case for and leaves unwritten.
ReduceMethod MethodOf(ReducePixelFn reduce) {
  if (reduce == AverageReducePixel) return ReduceMethod::Average;
  if (reduce == MedianReducePixel) return ReduceMethod::Median;
  if (reduce == SigmaClippingReducePixel) return ReduceMethod::SigmaClipping;
  if (reduce == SigmaMedianClippingReducePixel) return ReduceMethod::SigmaMedianClipping;
  return ReduceMethod::PerPixel;
}

// Batcher's merge exchange: valid for any n, a few more steps than the best known networks
// but regular enough to generate for any series.
std::vector<std::pair<int, int>> SortingNetwork(int n) {
  std::vector<std::pair<int, int>> pairs;
  if (n < 2) return pairs;
  // For n = 3, t ends at 2 and p runs 2, 1, giving the pairs (0,2), (0,1), (1,2); applied in that
  // order they sort three rows.
  int t = 0;
  while ((1 << t) < n) ++t;
  for (int p = 1 << (t - 1); p > 0; p >>= 1) {
    int q = 1 << (t - 1);
    int r = 0;
    int d = p;
    for (;;) {
      for (int i = 0; i < n - d; ++i)
        if ((i & p) == r) pairs.emplace_back(i, i + d);
      if (q == p) break;
      d = q - p;
      q >>= 1;
      r = p;
    }
  }
  return pairs;
}

SlabReducer::SlabReducer(ReduceMethod method, int frames)
    : method_(method), frames_(frames), block_(std::size_t(frames) * Lanes), column_(frames) {
  if (method != ReduceMethod::Average) network_ = SortingNetwork(frames);
}

namespace {

template <typename Sum>
void AverageLanes(const std::uint16_t* slab, std::size_t stride, std::size_t first, int lanes,
                  int n, std::uint16_t* out) {
  constexpr int L = SlabReducer::Lanes;
  Sum sums[L] = {};
  // A full group runs a loop of constant length; a short last one must stop at lanes, or it would
  // read past this frame's positions.
  if (lanes == L) {
    for (int f = 0; f < n; ++f) {
      const std::uint16_t* row = slab + std::size_t(f) * stride + first;
      for (int l = 0; l < L; ++l) sums[l] += row[l];
    }
  } else {
    for (int f = 0; f < n; ++f) {
      const std::uint16_t* row = slab + std::size_t(f) * stride + first;
      for (int l = 0; l < lanes; ++l) sums[l] += row[l];
    }
  }
  for (int l = 0; l < lanes; ++l) out[first + std::size_t(l)] = RoundedMeanOf(sums[l], n);
}

}  // namespace

void SlabReducer::ReduceBlock(const std::uint16_t* slab, std::size_t stride, std::size_t first,
                              int lanes, std::uint16_t* out) {
  constexpr int L = Lanes;
  const int n = frames_;
  std::uint16_t* v = block_.data();
  for (int f = 0; f < n; ++f) {
    const std::uint16_t* row = slab + std::size_t(f) * stride + first;
    std::uint16_t* lane = v + std::size_t(f) * L;
    std::memcpy(lane, row, std::size_t(lanes) * sizeof(std::uint16_t));
    // The network works on whole rows of L, so unused lanes get a defined value; they never reach
    // result, which takes only the first lanes entries.
    if (lanes < L) std::fill(lane + lanes, lane + L, std::uint16_t(0));
  }
  for (const auto& [i, j] : network_) {
    std::uint16_t* a = v + std::size_t(i) * L;
    std::uint16_t* b = v + std::size_t(j) * L;
    for (int l = 0; l < L; ++l) {
      const std::uint16_t x = a[l];
      const std::uint16_t y = b[l];
      a[l] = std::min(x, y);
      b[l] = std::max(x, y);
    }
  }
  std::uint16_t* result = out + first;
  switch (method_) {
    case ReduceMethod::Median: {
      // Rows are now in ascending order: n = 5 takes row 2, n = 4 the rounded mean of rows 1 and
      // 2.
      const int h = n / 2;
      const std::uint16_t* mid = v + std::size_t(h) * L;
      if (n % 2 == 1) {
        std::memcpy(result, mid, std::size_t(lanes) * sizeof(std::uint16_t));
      } else {
        const std::uint16_t* below = mid - L;
        for (int l = 0; l < lanes; ++l)
          result[l] = RoundedMeanOf(std::uint64_t(mid[l]) + below[l], 2);
      }
      break;
    }
    case ReduceMethod::SigmaClipping:
    case ReduceMethod::SigmaMedianClipping: {
      std::uint16_t* c = column_.data();
      for (int l = 0; l < lanes; ++l) {
        for (int f = 0; f < n; ++f) c[f] = v[std::size_t(f) * L + std::size_t(l)];
        result[l] = method_ == ReduceMethod::SigmaClipping ? SigmaClippingOfSorted(c, n)
                                                           : SigmaMedianClippingOfSorted(c, n);
      }
      break;
    }
    default:
      break;
  }
}

void SlabReducer::Reduce(const std::uint16_t* slab, std::size_t stride, std::size_t positions,
                         std::uint16_t* out) {
  for (std::size_t first = 0; first < positions; first += Lanes) {
    const int lanes = int(std::min<std::size_t>(Lanes, positions - first));
    if (method_ == ReduceMethod::Average) {
      // 65536 frames of 65535 sum to 4294901760, just under 2^32, so a 32-bit sum holds them.
      if (frames_ <= 65536)
        AverageLanes<std::uint32_t>(slab, stride, first, lanes, frames_, out);
      else
        AverageLanes<std::uint64_t>(slab, stride, first, lanes, frames_, out);
    } else {
      ReduceBlock(slab, stride, first, lanes, out);
    }
  }
}

}  // namespace framestack
