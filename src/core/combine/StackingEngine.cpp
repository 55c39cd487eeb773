#include "core/combine/StackingEngine.h"

#include <algorithm>

#include "core/combine/StripPlan.h"
#include "core/combine/StripReader.h"
#include "core/WorkerPool.h"
#include "core/stats/FunUnit.h"
#include "core/write/TIFformat.h"

namespace framestack {
namespace {

constexpr std::int64_t kSamplesPerThread = 1024;

// Per-thread copy of one pixel's samples, allocated once per run. Each channel starts on a
// cache line of its own so that threads never write to a line another thread uses.
struct Scratch {
  static constexpr std::size_t kLine = 32;  // samples in 64 bytes
  std::vector<std::uint16_t> Storage;
  TChannelSamples Samples;
  explicit Scratch(std::size_t n) {
    const std::size_t stride = (n + kLine - 1) / kLine * kLine;
    Storage.resize(3 * stride + 2 * kLine);
    auto address = reinterpret_cast<std::uintptr_t>(Storage.data());
    std::uint16_t* first = Storage.data() + kLine - (address % 64) / 2;
    Samples = {first, first + stride, first + 2 * stride};
  }
};

class Combiner {
 public:
  Combiner(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
           const CombineOperation& op, std::int32_t width, std::int32_t height, int threads,
           std::int64_t slabSampleBudget)
      : op_(op),
        width_(width),
        height_(height),
        threads_(threads),
        frames_(frames.size()),
        pool_(threads),
        reader_(frames, described, width, height, pool_),
        result_(std::size_t(width) * std::size_t(height)),
        display_(std::size_t(width) * StripHeight * 3) {
    batchLimit_ = BatchPixelLimit(frames_, slabSampleBudget);
    std::int64_t largestBatch =
        std::min<std::int64_t>(batchLimit_, std::int64_t(width) * StripHeight);
    slabs_.resize(std::size_t(largestBatch) * 3 * frames_);
    scratch_.reserve(std::size_t(threads_));
    for (int t = 0; t < threads_; ++t) scratch_.emplace_back(frames_);
  }

  RunOutcome Run(RunObserver& observer, const std::filesystem::path& resultFile) {
    observer.RunStarted(width_, height_);
    observer.Progress(0);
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
    // Threads only where they have work enough to pay for waking them.
    const int threads = int(std::clamp<std::int64_t>(pixels * n / kSamplesPerThread, 1, threads_));
    pool_.ParallelFor(pixels, 256, threads, [&](std::int64_t begin, std::int64_t end, int thread) {
      Scratch& s = scratch_[std::size_t(thread)];
      for (std::int64_t p = begin; p < end; ++p) {
        const std::uint16_t* sample = slabs + std::size_t(p) * 3;
        for (int f = 0; f < n; ++f, sample += slabSamples) {
          s.Samples.R[f] = sample[0];
          s.Samples.G[f] = sample[1];
          s.Samples.B[f] = sample[2];
        }
        Rgb16 pixel;
        op_.ReducePixel(s.Samples, n, pixel);
        FitBrightnessRange(pixel.R, pixel.G, pixel.B, BandLow, BandHigh);
        GammaStretch(pixel.R, pixel.G, pixel.B, StretchGamma, BandLow, BandHigh);
        const std::int64_t row = batch.FirstRow + p / batch.Columns;
        const std::int64_t column = batch.FirstColumn + p % batch.Columns;
        result_[std::size_t(row * width_ + column)] = pixel;
      }
    });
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
  WorkerPool pool_;
  StripReader reader_;
  std::vector<Rgb16> result_;
  std::vector<std::uint8_t> display_;
  std::vector<std::uint16_t> slabs_;
  std::vector<Scratch> scratch_;
  std::int64_t batchLimit_ = 1;
};

}  // namespace

RunOutcome CombineCheckedFrames(const std::vector<std::string>& frames,
                                const std::vector<TImgRec>& described, const CombineOperation& op,
                                const std::filesystem::path& resultFile, RunObserver& observer,
                                const EngineOptions& options) {
  Combiner combiner(frames, described, op, described.at(0).Width, described.at(0).Height,
                    std::max(1, options.Threads), options.SlabSampleBudget);
  return combiner.Run(observer, resultFile);
}

}  // namespace framestack
