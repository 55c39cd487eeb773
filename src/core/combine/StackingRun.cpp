#include "core/combine/StackingRun.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <omp.h>
#include <system_error>

#include "core/FrameChecks.h"
#include "core/Messages.h"
#include "core/combine/Reducers.h"
#include "core/combine/StripPlan.h"
#include "core/combine/StripReader.h"
#include "core/stats/FunUnit.h"
#include "core/write/TIFformat.h"

namespace framestack {
namespace {

// Samples of all frames' slabs of one batch together: about 4 MiB whatever the number of
// frames, so the run's memory does not grow with the series.
constexpr std::int64_t SlabSampleBudget = 2 * 1024 * 1024;

const CombineOperation kAverage{"Average", "average", 2, "Oznacte prosim alespon dva soubory.",
                                AverageReducePixel, "AverageResult.tif"};
const CombineOperation kMedian{"Median", "median", 2, "Oznacte prosim alespon dva soubory.",
                               MedianReducePixel, "MedianResult.tif"};
const CombineOperation kSigmaClipping{"Sigma Clipping", "sigma-clipping", 8,
                                      "Oznacte prosim alespon osm souboru.",
                                      SigmaClippingReducePixel, "SigmaClippingResult.tif"};
const CombineOperation kSigmaMedianClipping{
    "Sigma Median Clipping", "sigma-median-clipping", 8, "Oznacte prosim alespon osm souboru.",
    SigmaMedianClippingReducePixel, "SigmaMedianClippingResult.tif"};

// Per-thread copy of one pixel's samples, allocated once per run.
struct Scratch {
  std::vector<std::uint16_t> R, G, B;
  TChannelSamples Samples;
  explicit Scratch(std::size_t n) : R(n), G(n), B(n) { Samples = {R.data(), G.data(), B.data()}; }
};

int ThreadCount(const StackingOptions& options) {
  return options.Threads > 0 ? options.Threads : std::max(1, omp_get_max_threads());
}

class Combiner {
 public:
  Combiner(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
           const CombineOperation& op, std::int32_t width, std::int32_t height, int threads)
      : op_(op),
        width_(width),
        height_(height),
        threads_(threads),
        frames_(frames.size()),
        reader_(frames, described, width, height, threads),
        result_(std::size_t(width) * std::size_t(height)),
        display_(std::size_t(width) * StripHeight * 3) {
    batchLimit_ = BatchPixelLimit(frames_, SlabSampleBudget);
    std::int64_t largestBatch = std::min<std::int64_t>(batchLimit_, std::int64_t(width) * StripHeight);
    slabs_.resize(std::size_t(largestBatch) * 3 * frames_);
    for (int t = 0; t < threads_; ++t) scratch_.emplace_back(frames_);
  }

  RunOutcome Run(RunObserver& observer, const std::filesystem::path& resultFile) {
    if (!reader_.Prepare([&] { return observer.CancelRequested(); })) return RunOutcome::Cancelled;
    const std::vector<StripSpan> strips = PlanStrips(height_, StripHeight);
    for (std::size_t i = 0; i < strips.size(); ++i) {
      for (const PixelBatch& batch : PlanBatches(strips[i], width_, batchLimit_)) {
        reader_.ReadBatch(batch, slabs_.data());
        Reduce(batch);
      }
      observer.StripFinished(Display(strips[i]));
      observer.Progress(GaugeAfterStrip(i, StripHeight, height_));
      if (observer.CancelRequested()) return RunOutcome::Cancelled;
    }
    observer.Progress(100);
    SaveImageToTIFF(result_.data(), width_, height_, resultFile.string());
    return RunOutcome::Done;
  }

 private:
  void Reduce(const PixelBatch& batch) {
    const std::int64_t pixels = batch.Pixels();
    const std::size_t slabSamples = std::size_t(pixels) * 3;
    const int n = int(frames_);
    const std::uint16_t* slabs = slabs_.data();
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads_)
    for (std::int64_t p = 0; p < pixels; ++p) {
      Scratch& s = scratch_[std::size_t(omp_get_thread_num())];
      const std::uint16_t* sample = slabs + std::size_t(p) * 3;
      for (int f = 0; f < n; ++f, sample += slabSamples) {
        s.R[std::size_t(f)] = sample[0];
        s.G[std::size_t(f)] = sample[1];
        s.B[std::size_t(f)] = sample[2];
      }
      Rgb16 pixel;
      op_.ReducePixel(s.Samples, n, pixel);
      FitBrightnessRange(pixel.R, pixel.G, pixel.B, BandLow, BandHigh);
      GammaStretch(pixel.R, pixel.G, pixel.B, StretchGamma, BandLow, BandHigh);
      const std::int64_t row = batch.FirstRow + p / batch.Columns;
      const std::int64_t column = batch.FirstColumn + p % batch.Columns;
      result_[std::size_t(row * width_ + column)] = pixel;
    }
  }

  ResultStrip Display(const StripSpan& strip) {
    const std::size_t count = std::size_t(strip.Rows) * std::size_t(width_);
    const Rgb16* pixels = result_.data() + std::size_t(strip.FirstRow) * std::size_t(width_);
    for (std::size_t k = 0; k < count; ++k) {
      display_[3 * k] = std::uint8_t(pixels[k].B >> 8);
      display_[3 * k + 1] = std::uint8_t(pixels[k].G >> 8);
      display_[3 * k + 2] = std::uint8_t(pixels[k].R >> 8);
    }
    return {strip.FirstRow, strip.Rows, width_, std::span<const Rgb16>(pixels, count),
            std::span<const std::uint8_t>(display_.data(), count * 3)};
  }

  const CombineOperation& op_;
  std::int32_t width_;
  std::int32_t height_;
  int threads_;
  std::size_t frames_;
  StripReader reader_;
  std::vector<Rgb16> result_;
  std::vector<std::uint8_t> display_;
  std::vector<std::uint16_t> slabs_;
  std::vector<Scratch> scratch_;
  std::int64_t batchLimit_ = 1;
};

}  // namespace

const CombineOperation& AverageOperation() { return kAverage; }
const CombineOperation& MedianOperation() { return kMedian; }
const CombineOperation& SigmaClippingOperation() { return kSigmaClipping; }
const CombineOperation& SigmaMedianClippingOperation() { return kSigmaMedianClipping; }

RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options) {
  std::int32_t width = 0;
  std::int32_t height = 0;
  try {
    if (frames.size() < std::size_t(std::max(op.FewestFrames, 1))) {
      ShowMessage(op.TooFewMessage);
      return RunOutcome::Refused;
    }
    std::vector<TImgRec> described;
    if (!CheckSeries(frames, 0, described)) return RunOutcome::Refused;
    width = described[0].Width;
    height = described[0].Height;
    // The TIFF writer's byte count is 32 bits wide.
    if (std::uint64_t(width) * std::uint64_t(height) * 6 >= (std::uint64_t(1) << 32)) {
      ShowMessage("Vysledny obrazek " + std::to_string(width) + " x " + std::to_string(height) +
                  " je prilis velky.");
      return RunOutcome::Refused;
    }
    const std::filesystem::path resultFile = resultsFolder / op.ResultFileName;
    if (WouldOverwriteInput(frames, described, resultFile)) return RunOutcome::Refused;
    std::error_code ec;
    std::filesystem::create_directories(resultsFolder, ec);
    if (ec) {
      ShowMessage("Slozku vysledku " + resultsFolder.string() + " nelze vytvorit: " +
                  ec.message() + ".");
      return RunOutcome::Failed;
    }
    observer.RunStarted(width, height);
    observer.Progress(0);
    Combiner combiner(frames, described, op, width, height, ThreadCount(options));
    return combiner.Run(observer, resultFile);
  } catch (const std::bad_alloc&) {
    ShowMessage("Pro vysledny obrazek " + std::to_string(width) + " x " + std::to_string(height) +
                " neni dost pameti.");
    return RunOutcome::Failed;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    return RunOutcome::Failed;
  }
}

}  // namespace framestack
