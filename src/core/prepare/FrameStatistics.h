// Per-frame statistics for matching frames before rejection, and the weights of the mean
// after it, on float frames in physical units. Each frame and channel is measured once: its
// location (the median), its scale (the MAD, or IKSS) and its background noise, on a regular
// subsample of at most SubsampleBudget samples per channel (the whole frame when it is
// smaller), so that a 60 Mpx frame costs a few milliseconds while the median stays within a
// thousandth of a sigma of the whole frame's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/prepare/Calibration.h"

namespace framestack {

constexpr std::size_t SubsampleBudget = std::size_t(1) << 20;
// MAD x 1.4826 estimates a Gaussian's sigma.
constexpr double MadToSigma = 1.482602218505602;

enum class ScaleEstimator { Mad, Ikss };

struct ChannelStatistics {
  double Location = 0;  // median of the present samples
  double Scale = 0;     // MAD x 1.4826, or IKSS's sigma
  double Noise = 0;     // robust sigma of the differences of horizontal neighbours / sqrt(2)
  std::size_t Samples = 0;  // present samples measured
};

struct FrameStatistics {
  std::vector<ChannelStatistics> Channels;
  double Exposure = 0;  // seconds, 0: not known
};

// The subsample: one pixel in stepX x stepY (the same pixels in every frame of a series of
// one size), at most budget of them and at least half of it; budget 0: every pixel.
void SubsampleSteps(std::size_t pixels, std::size_t budget, std::size_t& stepX,
                    std::size_t& stepY);

// One channel from its samples and the differences of horizontal neighbours (both reordered;
// NaN entries are left out).
ChannelStatistics MeasureChannel(std::vector<float>& values, std::vector<float>& differences,
                                 ScaleEstimator estimator);

// One frame, every channel (NaN samples are left out).
FrameStatistics MeasureFrame(const FloatFrame& frame, ScaleEstimator estimator,
                             std::size_t budget = SubsampleBudget);

// Every frame of a series, load(i) giving frame i, frames measured in parallel on threads
// threads (each frame is loaded and measured by one of them).
std::vector<FrameStatistics> MeasureSeries(std::int64_t frames,
                                           const std::function<FloatFrame(std::int64_t)>& load,
                                           ScaleEstimator estimator, int threads,
                                           std::size_t budget = SubsampleBudget);

// --scaling: how a frame is matched to the reference frame, sample x to Gain x + Offset.
// additive: x - L + Lr; multiplicative: x Lr / L; additive+scale: (x - L) Sr / S + Lr;
// multiplicative+scale: first x Lr / L, then its spread about Lr matched to Sr (with the scale
// of the multiplied frame, S Lr / L). Location and scale both matched leave one affine map, so
// the two +scale modes agree up to rounding; they are offered under both names others use.
enum class FrameScaling { None, Additive, Multiplicative, AdditiveScale, MultiplicativeScale };

struct ScaleMap {
  double Gain = 1;
  double Offset = 0;
};

// The map of a frame's channel onto the reference's; Gain 1 and Offset 0 when a location or
// scale it would divide by is 0.
ScaleMap ScaleMapOf(FrameScaling scaling, const ChannelStatistics& frame,
                    const ChannelStatistics& reference);

// Samples of interleaved channels (maps[c] for channel c), NaN left as it is.
void ApplyScaling(float* samples, std::size_t count, int channels, const ScaleMap* maps);

// --weights.
enum class WeightKind { None, Noise, Exposure, File, Quality };

struct WeightRequest {
  WeightKind Kind = WeightKind::None;
  std::string File;  // JSON: {"frame name": weight, ...}
};

// The option's text ("none", "noise", "exposure", "quality" or a file name ending in .json);
// nullopt for
// anything else.
std::optional<FrameScaling> ParseScaling(const std::string& text);
std::optional<WeightRequest> ParseWeights(const std::string& text);
const char* ScalingName(FrameScaling scaling);

// A flat JSON object of names and positive numbers; nullopt and error set otherwise.
std::optional<std::map<std::string, double>> ReadWeightsFile(const std::string& path,
                                                             std::string& error);
std::optional<std::map<std::string, double>> ParseWeightsJson(const std::string& text,
                                                              std::string& error);

// Frames x channels weights (frame f, channel c at f * channels + c): noise 1 / (noise x gain)^2
// (the noise as the scaled frame has it), exposure the frame's exposure, a file's weight by the
// frame's name as given or its file name, quality the noise's weight over the square of the
// frame's FWHM in px (fwhm[f]: a star's signal spread over FWHM^2 pixels). Empty and error set
// when a weight is missing or not positive.
std::vector<double> FrameWeights(const WeightRequest& request,
                                 const std::vector<FrameStatistics>& statistics,
                                 const std::vector<std::vector<ScaleMap>>& maps,
                                 const std::vector<std::string>& names,
                                 const std::map<std::string, double>& fileWeights,
                                 std::string& error, const std::vector<double>& fwhm = {});

}  // namespace framestack
