// Rejection you can tune, over a frame-major slab of float32 samples in physical units (sample
// f of position i at slab[f * stride + i]; NaN is missing). Four rules, each with a low and a
// high kappa and a number of passes (or passes until one rejects nothing):
// - Sigma Clipping: about the median m of the kept samples with deviation
//   sqrt(sum (v - m)^2 / n), keep m - kappaLow dev <= v <= m + kappaHigh dev; the mean of the
//   kept. At kappa 1:1 and 3 passes this is the documented rule.
// - Sigma Median Clipping: the same bounds over all samples, those outside replaced by m.
// - Winsorized Sigma Clipping: the deviation made robust first: samples beyond m +- 1.5 s are
//   pulled in to those limits and s = 1.134 x their deviation about m, repeated until s
//   changes by less than 1 / 2000 of itself (at most 50 times); then kappa rejection by s.
// - Linear Fit Clipping: a line a + b r fitted by least squares to the kept samples, sorted,
//   against their rank r; a sample is rejected when it lies below the line by more than
//   kappaLow x the fit's sigma (the root mean square of the residuals) or above it by more
//   than kappaHigh x sigma. With fewer than 15 samples present a line says little, so the
//   position is sigma-clipped instead.
// With fewer than 3 samples present nothing is rejected (the mean of those present); no
// sample at all gives NaN. A pass that would reject every sample is not made. Passes until
// convergence stop after 100 passes or when 3 samples or fewer are kept. Weights (per frame
// and channel) make the final mean a weighted one. Sums are taken in double over the sorted
// samples, so every thread count gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/combine/reduce/FloatLanes.h"

namespace framestack {

enum class RejectionMethod {
  SigmaClipping,
  SigmaMedianClipping,
  WinsorizedSigmaClipping,
  LinearFitClipping
};

// Passes: 1 or more, or UntilConverged.
constexpr int UntilConverged = 0;
constexpr int MostConvergingPasses = 100;
constexpr int FewestKeptToGoOn = 3;
constexpr int FewestForLinearFit = 15;
constexpr double WinsorLimit = 1.5;
constexpr double WinsorCorrection = 1.134;
constexpr double WinsorSettled = 0.0005;
constexpr int MostWinsorSteps = 50;

struct RejectionRule {
  RejectionMethod Method = RejectionMethod::SigmaClipping;
  double KappaLow = 1.0;
  double KappaHigh = 1.0;
  int Passes = 3;
};

// Samples a position lost below the lower bound and above the upper one (removed, or for
// Sigma Median Clipping replaced; a sample replaced again counts again), each at most 65535.
struct RejectionCounts {
  int Low = 0;
  int High = 0;
};

class RejectionReducer {
 public:
  // weights: frames x channels (weight of frame f in channel c at f * channels + c), or empty
  // for equal weights; positions of a slab are pixels' channels interleaved, position 0 the
  // first channel.
  RejectionReducer(const RejectionRule& rule, int frames, std::vector<double> weights = {},
                   int channels = 1);

  // out[i] for positions i = 0 .. positions - 1; low / high (when not null) the counts.
  // Returns the positions with no sample at all.
  std::int64_t Reduce(const float* slab, std::size_t stride, std::size_t positions, float* out,
                      std::uint16_t* low = nullptr, std::uint16_t* high = nullptr);

  // One position's n present samples, of frames frameOf[0 .. n - 1] (both reordered and
  // overwritten; frameOf may be null without weights), in channel channel.
  float ReducePresent(float* samples, int* frameOf, int n, int channel,
                      RejectionCounts& counts) const;

  const RejectionRule& Rule() const { return rule_; }

 private:
  RejectionRule rule_;
  int frames_;
  int channels_;
  std::vector<double> weights_;
  std::vector<float> samples_;
  std::vector<int> frameOf_;
  mutable std::vector<unsigned char> kept_;
  // For blocks of positions (FloatLanes.h, RejectionLanes.h).
  std::vector<std::pair<int, int>> network_;
  std::vector<float> block_;
  std::vector<double> wide_;
  std::vector<std::int32_t> rows_;       // the frame of each sorted sample, with weights
  std::vector<std::int64_t> keys_;       // the sort's keys, with weights
  std::vector<std::int64_t> keptMasks_;  // which sorted samples are kept
  std::vector<double> byChannel_;        // the weights channel by channel, frame by frame
  LaneClip clip_;
};

// Average with weights: at each position the weighted mean of the samples present (NaN when
// none), weights as for RejectionReducer. Returns the positions with no sample at all.
std::int64_t WeightedAverage(const float* slab, std::size_t stride, std::size_t positions,
                             int frames, const std::vector<double>& weights, int channels,
                             float* out);

}  // namespace framestack
