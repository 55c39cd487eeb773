// The four reductions over a frame-major slab of float32 samples in physical units: sample f
// of position i lies at slab[f * stride + i]; a NaN sample is missing. The definitions are the
// 16-bit kernels', without their rounding to a sample: Average is the mean of the samples
// present; Median the middle one, or the mean of the two middle ones for an even count; Sigma
// Clipping ClippingPasses passes about the median m with deviation sqrt(sum (v - m)^2 / n),
// keeping m - LowerBandFactor dev <= v <= m + UpperBandFactor dev, then the mean of the kept;
// Sigma Median Clipping the same passes replacing the samples outside by m, then the mean. The
// clipping methods take the mean below 3 samples present; no sample at all gives NaN. Sums
// and deviations are taken in double, in frame order, so every thread count gives the same
// bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/combine/reduce/CombineOperation.h"
#include "core/combine/reduce/FloatLanes.h"

namespace framestack {

class FloatSlabReducer {
 public:
  FloatSlabReducer(ReduceMethod method, int frames);

  // out[i] for positions i = 0 .. positions - 1; rejected (when not null) the samples the
  // clipping removed or replaced, at most 65535 (0 for the others). Returns the positions
  // with no sample at all.
  std::int64_t Reduce(const float* slab, std::size_t stride, std::size_t positions, float* out,
                      std::uint16_t* rejected = nullptr);

  // One position's n present samples (reordered and overwritten).
  float ReducePresent(float* samples, int n, std::uint16_t& rejected) const;

 private:
  // The same once the n samples are sorted ascending.
  float ReduceSorted(float* samples, int n, std::uint16_t& rejected) const;

  ReduceMethod method_;
  int frames_;
  std::vector<float> samples_;
  std::vector<std::pair<int, int>> network_;  // sorting network, for the methods that sort
  std::vector<float> block_;                  // frames x 32 lanes
  std::vector<double> wide_;                  // the same as doubles, for the clipping
  LaneClip clip_;
};

}  // namespace framestack
