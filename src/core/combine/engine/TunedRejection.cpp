/*
 * Supplies the tuned rejections' operations and the estimates they work from. RejectionMethodOf
 * turns an operation into its method, and EstimateSeries measures the frames: it reads a regular
 * subsample of rows through the cache, takes location, scale and, when needed, noise for each
 * frame and channel, then derives scale maps and weights from these. The statistics come first
 * because both later steps use them. TunedEstimates::Lines puts the outcome into words for the
 * report.
 */
#include "core/combine/engine/TunedRejection.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "core/base/Messages.h"
#include "core/io/fits/FitsFile.h"

namespace framestack {
namespace {

// Clipping methods the 16-bit path does not have: the physical run reduces them with the
// tunable kernels, whatever Method says (it says Sigma Clipping for the checks that ask
// whether an operation rejects samples).
const CombineOperation kWinsorized{ReduceMethod::SigmaClipping,
                                   "Winsorized Sigma Clipping",
                                   "winsorized-sigma-clipping",
                                   2,
                                   Msg::RunTooFewTwo,
                                   nullptr,
                                   "WinsorizedSigmaClippingResult.tif"};
const CombineOperation kLinearFit{ReduceMethod::SigmaClipping,
                                  "Linear Fit Clipping",
                                  "linear-fit-clipping",
                                  2,
                                  Msg::RunTooFewTwo,
                                  nullptr,
                                  "LinearFitClippingResult.tif"};

// Total samples the subsample of a series may hold: 32 Mi floats (128 MiB) across the frames;
// and at most 256 Ki a frame and channel, which puts the median within 0.003 sigma and the
// MAD within 0.3 % of the whole frame's, at a few percent of a run's time.
constexpr std::size_t kSeriesSubsampleFloats = std::size_t(32) << 20;
constexpr std::size_t kRunSubsample = std::size_t(256) << 10;
// This floor wins over the series total: 1000 colour frames would get 5592 samples per frame and
// channel by the total, and are given 16384, so the memory then exceeds that total.
constexpr std::size_t kFewestSubsample = std::size_t(16) << 10;

std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

}  // namespace

const CombineOperation& WinsorizedSigmaClippingOperation() {
  return kWinsorized;
}
const CombineOperation& LinearFitClippingOperation() {
  return kLinearFit;
}

// The two operations defined here are known by their address, because their Method also says
// SigmaClipping. The address tests must therefore come first, and a copy of either operation would
// be taken for plain sigma clipping. Operations that do not clip give nullopt.
std::optional<RejectionMethod> RejectionMethodOf(const CombineOperation& op) {
  if (&op == &kWinsorized) return RejectionMethod::WinsorizedSigmaClipping;
  if (&op == &kLinearFit) return RejectionMethod::LinearFitClipping;
  if (op.Method == ReduceMethod::SigmaClipping) return RejectionMethod::SigmaClipping;
  if (op.Method == ReduceMethod::SigmaMedianClipping) return RejectionMethod::SigmaMedianClipping;
  return std::nullopt;
}

double FitsExposure(const std::string& path) {
  // Declared before the file so that it is destroyed after it: the file is closed while the
  // library lock is still held.
  FitsLibraryLock lock;
  FitsFile file;
  if (file.Open(path) != 0) return 0;
  for (const char* key : {"EXPTIME", "EXPOSURE"}) {
    // Starts at 0 for each key, since CFITSIO calls do nothing when handed an earlier error. A
    // missing or non-positive EXPTIME falls through to EXPOSURE, and 0 means that no exposure is
    // known.
    int status = 0;
    double v = 0;
    if (fits_read_key_dbl(file.get(), key, &v, nullptr, &status) == 0 && v > 0) return v;
  }
  return 0;
}

std::vector<std::string> TunedEstimates::Lines(const std::vector<std::string>& names) const {
  std::vector<std::string> lines;
  for (std::size_t f = 0; f < Statistics.size(); ++f) {
    const FrameStatistics& s = Statistics[f];
    for (std::size_t c = 0; c < s.Channels.size(); ++c) {
      const ChannelStatistics& ch = s.Channels[c];
      std::string line = std::to_string(f + 1) + " " +
                         (f < names.size() ? names[f] : std::string()) +
                         (s.Channels.size() > 1 ? " channel " + std::to_string(c + 1) : "") +
                         ": location " + Number(ch.Location) + ", scale " + Number(ch.Scale);
      if (ch.Noise > 0) line += ", noise " + Number(ch.Noise);
      if (f < Maps.size() && c < Maps[f].size())
        line += ", scaled x " + Number(Maps[f][c].Gain) + " + " + Number(Maps[f][c].Offset);
      // Weights lie frame by frame with the channels together, so with three channels the second
      // frame's first weight is at index 3. This needs the same channel count in all frames.
      if (!Weights.empty()) line += ", weight " + Number(Weights[f * s.Channels.size() + c]);
      lines.push_back(line);
    }
  }
  return lines;
}

// Two parallel passes: the first copies the sampled pixels out of the cache, the second measures
// them. Both arrays hold sampled row r, column i and channel k of frame f at f * perFrame + (r *
// columns + i) * c + k. The divisions by the frame count need at least one name. Throws IoError
// when the weights cannot be made.
TunedEstimates EstimateSeries(PhysicalFrameCache& cache, const std::vector<std::string>& names,
                              const std::vector<double>& exposures, std::int32_t width,
                              std::int32_t height, int channels, const TunedRejection& tuning,
                              WorkerPool& pool) {
  TunedEstimates estimates;
  const std::size_t frames = names.size();
  const std::size_t c = std::size_t(std::max(channels, 1));
  const std::size_t pixels = std::size_t(width) * std::size_t(height);
  // Values and neighbour differences of every frame and channel in the series' one subsample.
  const std::size_t budget = std::max(
      kFewestSubsample, std::min(kRunSubsample, kSeriesSubsampleFloats / (2 * frames * c)));
  std::size_t stepX = 1, stepY = 1;
  SubsampleSteps(pixels, budget, stepX, stepY);
  // Rounded up to match the positions that the loops visit: a height of 1000 with a step of 3
  // gives 334 rows, the last of them row 999.
  const std::size_t rows = (std::size_t(height) + stepY - 1) / stepY;
  const std::size_t columns = (std::size_t(width) + stepX - 1) / stepX;
  const std::size_t perFrame = rows * columns * c;
  // The neighbours' differences only for weights by noise.
  const bool noise =
      tuning.Weights.Kind == WeightKind::Noise || tuning.Weights.Kind == WeightKind::Quality;
  // Left unset: the readers below fill every entry, each thread its own rows' pages.
  const std::unique_ptr<float[]> values(new float[frames * perFrame]);
  const std::unique_ptr<float[]> differences(noise ? new float[frames * perFrame] : nullptr);
  std::vector<std::vector<float>> rowBuffers(std::size_t(pool.Threads()));
  const float nan = std::nanf("");
  pool.ParallelFor(std::int64_t(rows), 1, pool.Threads(),
                   [&](std::int64_t begin, std::int64_t end, int thread) {
                     std::vector<float>& buffer = rowBuffers[std::size_t(thread)];
                     // One full-width row of all frames, one frame after the other; the skipped
                     // columns are needed too, for the neighbour differences.
                     buffer.resize(frames * std::size_t(width) * c);
                     for (std::int64_t r = begin; r < end; ++r) {
                       const PixelBatch row{std::int32_t(std::size_t(r) * stepY), 1, 0, width};
                       cache.ReadBand(row, buffer.data(), channels, thread);
                       for (std::size_t f = 0; f < frames; ++f) {
                         const float* in = buffer.data() + f * std::size_t(width) * c;
                         // The place depends on frame and row alone, so threads write to separate
                         // ranges and need no lock.
                         float* v = values.get() + f * perFrame + std::size_t(r) * columns * c;
                         float* d = noise ? differences.get() + f * perFrame +
                                                std::size_t(r) * columns * c
                                          : nullptr;
                         for (std::size_t x = 0, i = 0; x < std::size_t(width); x += stepX, ++i)
                           for (std::size_t k = 0; k < c; ++k) {
                             const float here = in[x * c + k];
                             v[i * c + k] = here;
                             // The difference is to the next pixel of the same channel in the full
                             // row, not to the next sampled one, which may lie several columns
                             // away. The last column has no right neighbour and gets NaN, so the
                             // two arrays keep the same layout.
                             if (d)
                               d[i * c + k] = x + 1 < std::size_t(width)
                                                  ? in[(x + 1) * c + k] - here
                                                  : nan;
                           }
                       }
                     }
                   });
  // Sized in full before the tasks start, so that each task fills its own entry without a lock or
  // a reallocation.
  estimates.Statistics.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    estimates.Statistics[f].Exposure = f < exposures.size() ? exposures[f] : 0;
    estimates.Statistics[f].Channels.resize(c);
  }
  // Each frame's channel its own task: a series of a few colour frames keeps every thread busy.
  pool.ParallelFor(std::int64_t(frames * c), 1, pool.Threads(),
                   [&](std::int64_t begin, std::int64_t end, int) {
                     std::vector<float> v, d;
                     for (std::int64_t task = begin; task < end; ++task) {
                       // With three channels, task 7 is frame 2, channel 1, both counted from 0.
                       const std::size_t f = std::size_t(task) / c, k = std::size_t(task) % c;
                       v.clear();
                       d.clear();
                       // Starts at the channel and steps over the others, as samples are
                       // interleaved. Without noise d stays empty.
                       for (std::size_t i = k; i < perFrame; i += c) {
                         v.push_back(values[f * perFrame + i]);
                         if (noise) d.push_back(differences[f * perFrame + i]);
                       }
                       estimates.Statistics[f].Channels[k] = MeasureChannel(v, d, tuning.Estimator);
                     }
                   });
  // Without scaling the maps keep their default values. Otherwise the first frame is the reference
  // that the others are mapped to, so the order of the frames matters.
  estimates.Maps.assign(frames, std::vector<ScaleMap>(c));
  if (tuning.Scaling != FrameScaling::None)
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t k = 0; k < c; ++k)
        estimates.Maps[f][k] = ScaleMapOf(tuning.Scaling, estimates.Statistics[f].Channels[k],
                                          estimates.Statistics[0].Channels[k]);
  std::string error;
  estimates.Weights = FrameWeights(tuning.Weights, estimates.Statistics, estimates.Maps, names,
                                   tuning.FileWeights, error, tuning.Fwhm);
  // FrameWeights reports a failure by its text alone, so the weights must not be used before this
  // check.
  if (!error.empty()) throw IoError(error);
  return estimates;
}

}  // namespace framestack
