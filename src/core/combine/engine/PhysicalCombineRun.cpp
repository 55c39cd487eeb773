#include "core/combine/engine/PhysicalCombineRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>

#include "core/base/Messages.h"
#include "core/base/Rounding.h"
#include "core/combine/engine/TonePixels.h"
#include "core/combine/read/DescriptorBudget.h"
#include "core/combine/reduce/FloatKernels.h"
#include "core/stats/RobustStretch.h"
#include "core/write/FITSWriter.h"
#include "core/write/TIFFWriter.h"

namespace framestack {

struct PhysicalCombineRun::ThreadSlab {
  std::vector<float> Samples;           // frames x band pixels x channels
  std::vector<float> Reduced;           // band pixels x channels
  std::vector<std::uint16_t> Rejected;  // band pixels x channels, for a rejection map
  FloatSlabReducer Reducer;
  std::unique_ptr<RejectionReducer> Tuned;  // a tuned rejection's kernel, when the run has one
  std::vector<std::uint16_t> LowCounts, HighCounts;
  std::uint64_t RejectedSum = 0;
  std::int64_t Empty = 0;
  double Low = std::numeric_limits<double>::infinity();
  double High = -std::numeric_limits<double>::infinity();
  ThreadSlab(ReduceMethod method, std::size_t frames, std::size_t pixels, int channels,
             bool rejected)
      : Samples(pixels * std::size_t(channels) * frames),
        Reduced(pixels * std::size_t(channels)),
        Rejected(rejected ? pixels * std::size_t(channels) : 0),
        Reducer(method, int(frames)) {}
};

PhysicalCombineRun::PhysicalCombineRun(const std::vector<std::string>& frames,
                                       const std::vector<TImgRec>& described,
                                       const CombineOperation& op, std::int32_t width,
                                       std::int32_t height, const EngineOptions& options)
    : method_(op.Method),
      width_(width),
      height_(height),
      frames_(frames.size()),
      budget_(options.SlabSampleBudget),
      results_(options.Results),
      wantsRejected_(!options.Results.RejectionMapFile.empty()),
      band_(options.Band),
      pool_(ThreadsWithinDescriptors(options.Threads), options.CreatableWorkers),
      cache_(frames, described, width, height, pool_, &options.Prepare, options.Aligned),
      emptyPixels_(options.EmptyPixels),
      tuned_(options.Tuned),
      names_(frames),
      described_(described),
      rejection_(RejectionMethodOf(op)) {}

void PhysicalCombineRun::EstimateFrames(StackingSummary* summary) {
  std::vector<double> exposures(frames_, 0.0);
  if (tuned_->Weights.Kind == WeightKind::Exposure)
    for (std::size_t f = 0; f < frames_; ++f)
      exposures[f] = described_[f].ExposureTime > 0 ? described_[f].ExposureTime
                                                    : FitsExposure(names_[f]);
  const auto start = std::chrono::steady_clock::now();
  estimates_ =
      EstimateSeries(cache_, names_, exposures, width_, height_, channels_, *tuned_, pool_);
  if (summary) {
    summary->Estimates = estimates_.Lines(names_);
    summary->EstimateSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

PhysicalCombineRun::~PhysicalCombineRun() = default;

void PhysicalCombineRun::ReportTo(RunObserver* observer, bool showStrips) {
  if (observer) board_->ReportInOrder(*observer, showStrips, claims_);
}

RunOutcome PhysicalCombineRun::Run(RunObserver& observer, const std::filesystem::path& resultFile,
                                   StackingSummary* summary) {
  if (pool_.Threads() < pool_.RequestedThreads())
    ShowMessage(Text(Msg::ThreadsStartedFewer, pool_.Threads(), pool_.RequestedThreads()));
  observer.RunStarted(width_, height_);
  observer.Progress(0);
  if (!cache_.Prepare([&] { return observer.CancelRequested(); })) return RunOutcome::Cancelled;
  channels_ = cache_.SlabChannels();
  ResultFitsHeader header = results_.Header;
  // Frames are measured only for what needs them.
  if (tuned_ && (tuned_->Scaling != FrameScaling::None || tuned_->Weights.Kind != WeightKind::None))
    EstimateFrames(summary);
  if (tuned_) {
    header.History.push_back(std::string("Scaling ") + ScalingName(tuned_->Scaling) +
                             ", weights " +
                             (estimates_.Weights.empty() ? "equal" : "as listed") +
                             "; per frame:");
    for (const std::string& line : estimates_.Lines(names_)) header.History.push_back(line);
    if (rejection_ && !tuned_->LowMapFile.empty()) {
      lowCounts_.assign(std::size_t(width_) * std::size_t(height_) * std::size_t(channels_), 0);
      highCounts_.assign(lowCounts_.size(), 0);
    }
  }
  PlanBands();
  TiffResultFile toned(resultFile.string(), width_, height_);
  toned_ = &toned;
  std::unique_ptr<FitsResultWriter> linear, rejected;
  if (!results_.LinearFile.empty())
    linear =
        std::make_unique<FitsResultWriter>(results_.LinearFile.string(), width_, height_, channels_,
                                           FitsResultWriter::Content::Linear, header);
  if (wantsRejected_)
    rejected = std::make_unique<FitsResultWriter>(
        results_.RejectionMapFile.string(), width_, height_, channels_,
        FitsResultWriter::Content::RejectionCounts, results_.Header);
  linear_ = linear.get();
  rejected_ = rejected.get();
  result_.resize(std::size_t(width_) * std::size_t(height_) * std::size_t(channels_));

  // The reduction, the first half of the gauge.
  board_->BeginPass(StripBoard::Gauge::FirstHalf);
  claims_.Begin(bands_.size());
  pool_.ForEachThread([&](int thread) { ReduceBands(thread, thread == 0 ? &observer : nullptr); });
  ReportTo(&observer, false);
  claims_.RethrowFailure();
  if (board_->Cancelled()) return RunOutcome::Cancelled;
  if (emptyPixels_) *emptyPixels_ = emptyCount_;
  for (const std::size_t f : cache_.RoundedFrames())
    ShowMessage(Text(Msg::PhysicalValuesRounded, names_[f]));

  // The tone step from the image, strip by strip in parallel, reported in order.
  MapToSamples();
  board_->BeginPass(StripBoard::Gauge::SecondHalf);
  claims_.Begin(board_->Strips().size());
  pool_.ForEachThread([&](int thread) {
    RunObserver* watcher = thread == 0 ? &observer : nullptr;
    std::uint64_t pinned = 0;
    claims_.Run([&](std::size_t s) { ToneStrip(s, pinned); }, [&] { ReportTo(watcher, true); });
    std::lock_guard<std::mutex> lock(mutex_);
    pinned_ += pinned;
  });
  ReportTo(&observer, true);
  claims_.RethrowFailure();
  if (board_->Cancelled()) return RunOutcome::Cancelled;

  observer.Progress(100);
  if (!lowCounts_.empty()) {
    // Low and high counts, each its own file, written whole: they are small beside the result.
    for (int which = 0; which < 2; ++which) {
      ResultFitsHeader side = header;
      side.History.push_back(which == 0 ? "Samples below the lower bound." :
                                          "Samples above the upper bound.");
      FitsResultWriter map((which == 0 ? tuned_->LowMapFile : tuned_->HighMapFile).string(),
                           width_, height_, channels_, FitsResultWriter::Content::RejectionCounts,
                           side);
      map.WriteRows(0, height_, (which == 0 ? lowCounts_ : highCounts_).data());
      map.Commit();
    }
  }
  if (linear) linear->Commit();
  if (rejected) rejected->Commit();
  toned.Commit();
  if (summary) {
    summary->Band = band_;
    summary->Flat = FlatCheckOf(pinned_, std::uint64_t(width_) * std::uint64_t(height_));
    summary->RejectedSamples = rejectedSum_;
    summary->Samples =
        std::uint64_t(width_) * std::uint64_t(height_) * std::uint64_t(channels_) * frames_;
    // The whole result is held anyway: it goes to the summary as it is.
    if (results_.HoldLinear) summary->Linear = {width_, height_, channels_, std::move(result_)};
  }
  return RunOutcome::Done;
}

void PhysicalCombineRun::PlanBands() {
  const std::int64_t perPixel =
      std::int64_t(channels_) * std::int64_t(std::max<std::size_t>(frames_, 1));
  // Float samples take twice the bytes of the 16-bit ones: half as many a slab.
  const std::int64_t batchLimit = std::max<std::int64_t>(1, budget_ / 2 / perPixel);
  board_ = std::make_unique<StripBoard>(width_, height_);
  const std::vector<StripSpan>& strips = board_->Strips();
  for (std::size_t s = 0; s < strips.size(); ++s) {
    std::vector<PixelBatch> batches = PlanBatches(strips[s], width_, batchLimit);
    board_->ExpectBands(s, int(batches.size()));
    for (const PixelBatch& b : batches) {
      bands_.push_back({b, s});
      largestBand_ = std::max(largestBand_, b.Pixels());
    }
  }
}

void PhysicalCombineRun::ReduceBands(int thread, RunObserver* observer) {
  std::unique_ptr<ThreadSlab> owned;
  try {
    owned = std::make_unique<ThreadSlab>(method_, frames_, std::size_t(largestBand_), channels_,
                                         wantsRejected_);
  } catch (const std::bad_alloc&) {
    if (thread == 0) claims_.Fail(0, std::current_exception());
    return;
  }
  ThreadSlab& slab = *owned;
  if (tuned_ && rejection_) {
    RejectionRule rule = tuned_->Rule;
    rule.Method = *rejection_;
    slab.Tuned = std::make_unique<RejectionReducer>(rule, int(frames_), estimates_.Weights,
                                                    channels_);
    slab.LowCounts.resize(slab.Reduced.size());
    slab.HighCounts.resize(slab.Reduced.size());
  }
  claims_.Run([&](std::size_t k) { RunBand(bands_[k], slab, thread); },
              [&] { ReportTo(observer, false); });
  std::lock_guard<std::mutex> lock(mutex_);
  rejectedSum_ += slab.RejectedSum;
  emptyCount_ += slab.Empty;
  if (slab.Low <= slab.High) {
    low_ = anyValue_ ? std::min(low_, slab.Low) : slab.Low;
    high_ = anyValue_ ? std::max(high_, slab.High) : slab.High;
    anyValue_ = true;
  }
}

void PhysicalCombineRun::RunBand(const Band& band, ThreadSlab& slab, int thread) {
  const PixelBatch& b = band.Pixels;
  const std::size_t pixels = std::size_t(b.Pixels());
  const std::size_t positions = pixels * std::size_t(channels_);
  cache_.ReadBand(b, slab.Samples.data(), channels_, thread);
  if (tuned_ && tuned_->Scaling != FrameScaling::None)
    for (std::size_t f = 0; f < frames_; ++f)
      ApplyScaling(slab.Samples.data() + f * positions, positions, channels_,
                   estimates_.Maps[f].data());
  if (slab.Tuned) {
    slab.Tuned->Reduce(slab.Samples.data(), positions, positions, slab.Reduced.data(),
                       slab.LowCounts.data(), slab.HighCounts.data());
    if (wantsRejected_)
      for (std::size_t p = 0; p < positions; ++p)
        slab.Rejected[p] = std::uint16_t(std::min(slab.LowCounts[p] + slab.HighCounts[p], 65535));
    if (!lowCounts_.empty()) {
      PlaceBand(b, StripSpan{0, height_}, width_, channels_, slab.LowCounts.data(), lowCounts_.data());
      PlaceBand(b, StripSpan{0, height_}, width_, channels_, slab.HighCounts.data(), highCounts_.data());
    }
  } else if (tuned_ && !estimates_.Weights.empty() && method_ == ReduceMethod::Average) {
    WeightedAverage(slab.Samples.data(), positions, positions, int(frames_), estimates_.Weights,
                    channels_, slab.Reduced.data());
  } else {
    slab.Reducer.Reduce(slab.Samples.data(), positions, positions, slab.Reduced.data(),
                        wantsRejected_ ? slab.Rejected.data() : nullptr);
  }
  for (std::size_t p = 0; p < pixels; ++p) {
    bool any = false;
    for (int c = 0; c < channels_; ++c) {
      const float v = slab.Reduced[p * std::size_t(channels_) + std::size_t(c)];
      if (std::isnan(v)) continue;
      any = true;
      if (std::isfinite(v)) {
        slab.Low = std::min(slab.Low, double(v));
        slab.High = std::max(slab.High, double(v));
      }
    }
    slab.Empty += any ? 0 : 1;
  }
  const StripSpan& strip = board_->Strips()[band.Strip];
  PlaceBand(b, StripSpan{0, height_}, width_, channels_, slab.Reduced.data(), result_.data());
  if (wantsRejected_) {
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < positions; ++p) sum += slab.Rejected[p];
    slab.RejectedSum += sum;
    StripExtras& extras = board_->ExtrasOf(band.Strip, false, true, channels_);
    PlaceBand(b, strip, width_, channels_, slab.Rejected.data(), extras.Rejected.data());
  }
  if (board_->BandDone(band.Strip)) FinishStrip(band.Strip);
}

void PhysicalCombineRun::FinishStrip(std::size_t s) {
  const StripSpan& strip = board_->Strips()[s];
  if (linear_ || rejected_) {
    StripExtras extras = board_->TakeExtras(s);
    std::lock_guard<std::mutex> lock(fitsMutex_);
    if (linear_)
      linear_->WriteRows(strip.FirstRow, strip.Rows,
                         result_.data() + std::size_t(strip.FirstRow) * std::size_t(width_) *
                                              std::size_t(channels_));
    if (rejected_) rejected_->WriteRows(strip.FirstRow, strip.Rows, extras.Rejected.data());
  }
  board_->MarkDone(s);
}

// The finite range of the result onto 0..65535 (a flat result onto 0), its brightness counted
// over the pixels with a sample, and the band chosen from those statistics.
void PhysicalCombineRun::MapToSamples() {
  const std::size_t pixels = std::size_t(width_) * std::size_t(height_);
  const std::size_t c = std::size_t(channels_);
  mapped_.assign(pixels * c, 0);
  empty_.assign(pixels, 0);
  BrightnessHistogram histogram(kBrightnessBins, 0);
  const double span = anyValue_ && high_ > low_ ? high_ - low_ : 0.0;
  for (std::size_t p = 0; p < pixels; ++p) {
    bool any = false;
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < c; ++k) {
      const float v = result_[p * c + k];
      std::uint16_t s = 0;
      if (!std::isnan(v)) {
        any = true;
        s = span > 0 ? RoundToSample((double(v) - low_) / span * 65535.0) : 0;
      }
      mapped_[p * c + k] = s;
      sum += s;
    }
    empty_[p] = any ? 0 : 1;
    if (any) ++histogram[c == 1 ? sum : sum / 3];
  }
  const RobustStretch chosen =
      StretchFromImage(histogram, mapped_.data(), width_, height_, channels_, empty_.data(),
                       results_.StretchTarget, band_.Gamma);
  band_ = chosen.Band;
  tone_ = std::make_unique<ToneTable>(band_);
  if (channels_ == 1) tone_->FillGrey();
}

void PhysicalCombineRun::ToneStrip(std::size_t s, std::uint64_t& pinned) {
  const StripSpan& strip = board_->Strips()[s];
  Rgb16* out = board_->PixelsOf(s);
  const std::size_t count = std::size_t(strip.Rows) * std::size_t(width_);
  TonePixels(*tone_, band_,
             mapped_.data() + std::size_t(strip.FirstRow) * std::size_t(width_) * channels_,
             channels_, std::int32_t(count), out, pinned);
  toned_->WriteRows(strip.FirstRow, strip.Rows, out);
  board_->MarkDone(s);
}

}  // namespace framestack
