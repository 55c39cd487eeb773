// Rejection you can tune in a physical run: the rule (kappa, passes), frame scaling, weights and
// the low and high rejection maps, and what the run measured of the frames for them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/combine/read/PhysicalFrameCache.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/combine/reduce/RejectionKernels.h"
#include "core/prepare/FrameStatistics.h"

namespace framestack {

struct TunedRejection {
  // Kappa and passes as given (the method comes from the operation).
  RejectionRule Rule;
  FrameScaling Scaling = FrameScaling::None;
  ScaleEstimator Estimator = ScaleEstimator::Mad;
  WeightRequest Weights;
  std::map<std::string, double> FileWeights;  // read from Weights.File before the run
  std::vector<double> Fwhm;  // --weights quality: each frame's FWHM (px), measured before the run
  std::filesystem::path LowMapFile, HighMapFile;  // --rejection-maps; empty: not written
};

// What the run measured and made of it, frame by frame.
struct TunedEstimates {
  std::vector<FrameStatistics> Statistics;
  std::vector<std::vector<ScaleMap>> Maps;  // frame, channel
  std::vector<double> Weights;              // frames x channels, empty for equal weights
  // The lines --verbose prints and the linear file's HISTORY keeps.
  std::vector<std::string> Lines(const std::vector<std::string>& names) const;
};

// The operations that only the physical path has.
const CombineOperation& WinsorizedSigmaClippingOperation();
const CombineOperation& LinearFitClippingOperation();
// The rejection rule an operation's method takes (Average and Median: none).
std::optional<RejectionMethod> RejectionMethodOf(const CombineOperation& op);

// EXPTIME, else EXPOSURE, of a FITS frame's primary header; 0 when neither is there.
double FitsExposure(const std::string& path);

// Measures every frame of the cache (its rows on a regular subsample, read on the pool's
// threads) and makes the scaling maps onto the first frame and the weights. Throws IoError
// with the reason when a weight cannot be had.
TunedEstimates EstimateSeries(PhysicalFrameCache& cache, const std::vector<std::string>& names,
                              const std::vector<double>& exposures, std::int32_t width,
                              std::int32_t height, int channels, const TunedRejection& tuning,
                              WorkerPool& pool);

}  // namespace framestack
