#include "core/combine/engine/PhysicalCombineRun.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "core/base/Messages.h"
#include "core/base/CacheFiles.h"
#include "core/base/FileIO.h"
#include "core/combine/engine/TonePixels.h"
#include "core/combine/read/DescriptorBudget.h"
#include "core/combine/reduce/FloatKernels.h"
#include "core/stats/RobustStretch.h"
#include "core/write/FITSWriter.h"
#include "core/write/TIFFWriter.h"

namespace framestack {

namespace {

using Floats8 = float __attribute__((vector_size(32)));
using Ints8 = std::int32_t __attribute__((vector_size(32)));

// Folds the finite values among n (NaN and infinities left out) into low and high; a float's
// smallest and largest are the same numbers as doubles.
[[gnu::target_clones("avx2", "default")]] void FoldFiniteRange(const float* v, std::size_t n,
                                                               double& low, double& high) {
  constexpr std::size_t V = 8;
  const float inf = std::numeric_limits<float>::infinity();
  Floats8 lo = {inf, inf, inf, inf, inf, inf, inf, inf};
  Floats8 hi = -lo;
  const Floats8 zero = {};
  std::size_t i = 0;
  for (; i + V <= n; i += V) {
    Floats8 x;
    std::memcpy(&x, v + i, sizeof x);
    const Ints8 finite = (x - x) == zero;  // NaN and infinities give NaN
    lo = (finite & (x < lo)) ? x : lo;
    hi = (finite & (x > hi)) ? x : hi;
  }
  float l = inf, h = -inf;
  for (std::size_t k = 0; k < V; ++k) {
    l = lo[k] < l ? lo[k] : l;
    h = hi[k] > h ? hi[k] : h;
  }
  for (; i < n; ++i) {
    if (!std::isfinite(v[i])) continue;
    l = v[i] < l ? v[i] : l;
    h = v[i] > h ? v[i] : h;
  }
  if (l <= h) {
    low = std::min(low, double(l));
    high = std::max(high, double(h));
  }
}

// Values onto 0..65535: RoundToSample((v - low) / span x 65535), NaN onto 0, and every
// value onto 0 when span is 0 (a flat result); the same operations as one value alone. The
// rounding adds and takes away 2^52, which leaves rint's integer for a value in [0, 2^52)
// (ties to even); a negative value stays at most 0 and a larger one at least 65535, so the
// clamps give what they give after rint, and NaN fails both compares onto 0.
using Doubles4 = double __attribute__((vector_size(32)));
using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = std::int32_t __attribute__((vector_size(16)));
using Words4 = std::uint16_t __attribute__((vector_size(8)));

inline std::uint16_t MapOntoSample(float v, double low, double span) {
  double r = ((double(v) - low) / span * 65535.0 + 0x1p52) - 0x1p52;
  r = r > 0.0 ? r : 0.0;
  r = r < 65535.0 ? r : 65535.0;
  return std::uint16_t(std::int32_t(r));
}

[[gnu::target_clones("avx2", "default")]] void MapOntoSamples(const float* v, std::size_t n,
                                                              double low, double span,
                                                              std::uint16_t* out) {
  if (!(span > 0)) {
    std::fill(out, out + n, std::uint16_t(0));
    return;
  }
  constexpr std::size_t V = 4;
  const Doubles4 lows = {low, low, low, low};
  const Doubles4 spans = {span, span, span, span};
  const Doubles4 full = {65535.0, 65535.0, 65535.0, 65535.0};
  const Doubles4 shift = {0x1p52, 0x1p52, 0x1p52, 0x1p52};
  const Doubles4 zero = {};
  std::size_t i = 0;
  for (; i + V <= n; i += V) {
    Floats4 x;
    std::memcpy(&x, v + i, sizeof x);
    Doubles4 r = ((__builtin_convertvector(x, Doubles4) - lows) / spans * full + shift) - shift;
    r = r > zero ? r : zero;
    r = r < full ? r : full;
    const Words4 w = __builtin_convertvector(__builtin_convertvector(r, Ints4), Words4);
    std::memcpy(out + i, &w, sizeof w);
  }
  for (; i < n; ++i) out[i] = MapOntoSample(v[i], low, span);
}

}  // namespace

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
      cache_(frames, described, width, height, pool_, &options.Prepare, options.Aligned,
             options.Calibration.get()),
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
  showsStrips_ = observer.WantsStrips();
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
  if (!linear_) spill_ = std::make_unique<RunTempFolder>();
  stripValues_.assign(board_->Strips().size(), {});
  if (results_.HoldLinear)
    heldLinear_.assign(std::size_t(width_) * std::size_t(height_) * std::size_t(channels_), 0.0f);

  // The reduction, the first half of the gauge.
  board_->BeginPass(StripBoard::Gauge::FirstHalf);
  claims_.Begin(bands_.size());
  pool_.ForEachThread([&](int thread) { ReduceBands(thread, thread == 0 ? &observer : nullptr); });
  ReportTo(&observer, false);
  claims_.RethrowFailure();
  if (board_->Cancelled()) return RunOutcome::Cancelled;
  WriteFitsRows(true);
  if (emptyPixels_) *emptyPixels_ = emptyCount_;
  for (const std::size_t f : cache_.RoundedFrames())
    ShowMessage(Text(Msg::PhysicalValuesRounded, names_[f]));

  // The tone step from the image: the result mapped onto 0..65535 strip by strip, the band
  // chosen from it, then the strips toned in parallel and reported in order.
  MapPass();
  claims_.RethrowFailure();
  if (board_->Cancelled()) return RunOutcome::Cancelled;
  ChooseBand();
  board_->BeginPass(StripBoard::Gauge::SecondHalf);
  claims_.Begin(board_->Strips().size());
  pool_.ForEachThread([&](int thread) {
    RunObserver* watcher = thread == 0 ? &observer : nullptr;
    std::uint64_t pinned = 0;
    ToneBuffers buffers;
    claims_.Run([&](std::size_t s) { ToneStrip(s, buffers, pinned); },
                [&] { ReportTo(watcher, true); });
    std::lock_guard<std::mutex> lock(mutex_);
    pinned_ += pinned;
  });
  WriteTonedRows(true);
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
    if (results_.HoldLinear)
      summary->Linear = {width_, height_, channels_, std::move(heldLinear_)};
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
  // A frame debayered as it is read reads a margin of photosites around each band: bands of
  // a strip's whole height keep that small beside the band.
  const bool tall = cache_.DebayersOnRead();
  constexpr std::int32_t kFewestTallColumns = 128;
  for (std::size_t s = 0; s < strips.size(); ++s) {
    std::vector<PixelBatch> batches =
        tall ? PlanTallBatches(strips[s], width_, batchLimit, kFewestTallColumns)
             : PlanBatches(strips[s], width_, batchLimit);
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
  std::int64_t emptyPositions = 0;
  if (tuned_ && tuned_->Scaling != FrameScaling::None)
    for (std::size_t f = 0; f < frames_; ++f)
      ApplyScaling(slab.Samples.data() + f * positions, positions, channels_,
                   estimates_.Maps[f].data());
  if (slab.Tuned) {
    emptyPositions =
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
    emptyPositions = WeightedAverage(slab.Samples.data(), positions, positions, int(frames_),
                                     estimates_.Weights, channels_, slab.Reduced.data());
  } else {
    emptyPositions =
        slab.Reducer.Reduce(slab.Samples.data(), positions, positions, slab.Reduced.data(),
                            wantsRejected_ ? slab.Rejected.data() : nullptr);
  }
  FoldFiniteRange(slab.Reduced.data(), positions, slab.Low, slab.High);
  if (emptyPositions > 0) {
    // A pixel is empty when none of its channels has a sample.
    for (std::size_t p = 0; p < pixels; ++p) {
      bool any = false;
      for (int c = 0; c < channels_; ++c)
        any |= !std::isnan(slab.Reduced[p * std::size_t(channels_) + std::size_t(c)]);
      slab.Empty += any ? 0 : 1;
    }
  }
  const StripSpan& strip = board_->Strips()[band.Strip];
  PlaceBand(b, strip, width_, channels_, slab.Reduced.data(), StripValues(band.Strip));
  if (wantsRejected_) {
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < positions; ++p) sum += slab.Rejected[p];
    slab.RejectedSum += sum;
    StripExtras& extras = board_->ExtrasOf(band.Strip, false, true, channels_);
    PlaceBand(b, strip, width_, channels_, slab.Rejected.data(), extras.Rejected.data());
  }
  if (board_->BandDone(band.Strip)) FinishStrip(band.Strip);
}

float* PhysicalCombineRun::StripValues(std::size_t s) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<float>& values = stripValues_[s];
  if (values.empty()) {
    // The rows of a strip written already: fresh ones would cost a page fault each.
    if (!spareValues_.empty()) {
      values.swap(spareValues_.back());
      spareValues_.pop_back();
    }
    values.resize(std::size_t(board_->Strips()[s].Rows) * std::size_t(width_) *
                  std::size_t(channels_));
  }
  return values.data();
}

std::string PhysicalCombineRun::SpillPath(std::size_t s) const {
  return (spill_->Path() / ("result-" + std::to_string(s) + ".f32")).string();
}

// A strip's values go to the linear file, or without one to the run's folder, where the
// tone step takes them once the whole result's range is known: the result is never held
// whole as floats.
void PhysicalCombineRun::FinishStrip(std::size_t s) {
  std::vector<float> values;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    values.swap(stripValues_[s]);
  }
  // With a linear file the values are taken back from it.
  if (!linear_)
    WriteCacheFile(SpillPath(s), reinterpret_cast<const std::uint8_t*>(values.data()),
                   values.size() * sizeof(float));
  // A front end that shows the result again holds it whole; each strip has its own rows.
  if (!heldLinear_.empty())
    std::copy(values.begin(), values.end(),
              heldLinear_.begin() + std::ptrdiff_t(std::size_t(board_->Strips()[s].FirstRow) *
                                                   std::size_t(width_) * std::size_t(channels_)));
  if (linear_ || rejected_) {
    PendingRows rows{s, std::move(values), board_->TakeExtras(s)};
    std::size_t waiting = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pendingRows_.push_back(std::move(rows));
      waiting = pendingRows_.size();
    }
    // A thread that finds the files busy leaves its rows to the writing one, unless so many
    // wait that holding more would cost memory.
    WriteFitsRows(waiting > std::size_t(pool_.Threads()));
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    spareValues_.push_back(std::move(values));
  }
  board_->MarkDone(s);
}

void PhysicalCombineRun::WriteFitsRows(bool wait) {
  for (;;) {
    std::unique_lock<std::mutex> files(fitsMutex_, std::defer_lock);
    if (wait) {
      files.lock();
    } else if (!files.try_lock()) {
      return;
    }
    for (;;) {
      PendingRows rows;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pendingRows_.empty()) break;
        rows = std::move(pendingRows_.front());
        pendingRows_.pop_front();
      }
      const StripSpan& strip = board_->Strips()[rows.Strip];
      if (linear_) linear_->WriteRows(strip.FirstRow, strip.Rows, rows.Values.data());
      if (rejected_) rejected_->WriteRows(strip.FirstRow, strip.Rows, rows.Extras.Rejected.data());
      std::lock_guard<std::mutex> lock(mutex_);
      spareValues_.push_back(std::move(rows.Values));
    }
    files.unlock();
    // Rows left while this thread let the files go are written by the next try.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingRows_.empty()) return;
  }
}

// Rows first .. first + rows - 1 of strip s's values (counted from the strip's top), from
// the linear file or as FinishStrip left them in the run's folder.
void PhysicalCombineRun::ReadStripRows(std::size_t s, const std::unique_ptr<InputFile>& file,
                                       std::int32_t first, std::int32_t rows,
                                       std::vector<float>& values) const {
  const std::size_t row = std::size_t(width_) * std::size_t(channels_);
  values.resize(std::size_t(rows) * row);
  if (!file) {
    linear_->ReadRows(board_->Strips()[s].FirstRow + first, rows, values.data());
    return;
  }
  file->ReadAt(std::int64_t(std::size_t(first) * row * sizeof(float)), values.data(),
               values.size() * sizeof(float));
}

std::unique_ptr<InputFile> PhysicalCombineRun::SpillOf(std::size_t s) const {
  return linear_ ? nullptr : std::make_unique<InputFile>(SpillPath(s));
}

double PhysicalCombineRun::MappedSpan() const {
  return anyValue_ && high_ > low_ ? high_ - low_ : 0.0;
}

// The finite range of the result onto 0..65535 (a flat result onto 0), and each pixel's
// brightness (its sample, or the mean of its three) counted over the pixels with a sample:
// every strip read back from the run's folder, in parallel. Only the brightness is kept
// whole, for the band's choice; an RGB strip is mapped again when it is toned.
void PhysicalCombineRun::MapPass() {
  const std::size_t pixels = std::size_t(width_) * std::size_t(height_);
  const std::size_t c = std::size_t(channels_);
  brightness_.resize(pixels);
  // Which pixels are empty is kept only when some are.
  const bool marksEmpty = emptyCount_ > 0;
  empty_.assign(marksEmpty ? pixels : 0, 0);
  histogram_.assign(kBrightnessBins, 0);
  const double span = MappedSpan();
  const std::size_t strips = board_->Strips().size();
  claims_.Begin(strips);
  pool_.ForEachThread([&](int) {
    BrightnessHistogram histogram(kBrightnessBins, 0);
    std::vector<float> values;
    std::vector<std::uint16_t> samples;
    claims_.Run(
        [&](std::size_t s) {
          const StripSpan& strip = board_->Strips()[s];
          const std::size_t first = std::size_t(strip.FirstRow) * std::size_t(width_);
          const std::unique_ptr<InputFile> file = SpillOf(s);
          // A few rows at a time: each thread's buffers stay small and in its cache.
          for (std::int32_t r = 0; r < strip.Rows; r += kToneRows) {
            const std::int32_t rows = std::min(kToneRows, strip.Rows - r);
            const std::size_t at = first + std::size_t(r) * std::size_t(width_);
            const std::size_t n = std::size_t(rows) * std::size_t(width_);
            ReadStripRows(s, file, r, rows, values);
            std::uint16_t* bright = brightness_.data() + at;
            const std::uint16_t* mapped = bright;
            if (c == 1) {
              MapOntoSamples(values.data(), n, low_, span, bright);
            } else {
              samples.resize(n * c);
              MapOntoSamples(values.data(), n * c, low_, span, samples.data());
              mapped = samples.data();
            }
            std::uint8_t* empty = marksEmpty ? empty_.data() + at : nullptr;
            if (!empty) {
              // Every pixel has a sample: its brightness and its count, nothing else.
              if (c == 1) {
                for (std::size_t p = 0; p < n; ++p) ++histogram[bright[p]];
              } else {
                for (std::size_t p = 0; p < n; ++p) {
                  const std::uint32_t b = (std::uint32_t(mapped[3 * p]) + mapped[3 * p + 1] +
                                           mapped[3 * p + 2]) / 3;
                  bright[p] = std::uint16_t(b);
                  ++histogram[b];
                }
              }
              continue;
            }
            for (std::size_t p = 0; p < n; ++p) {
              bool any = true;
              if (empty) {
                any = false;
                for (std::size_t k = 0; k < c; ++k) any |= !std::isnan(values[p * c + k]);
                empty[p] = any ? 0 : 1;
              }
              std::uint32_t sum = 0;
              for (std::size_t k = 0; k < c; ++k) sum += mapped[p * c + k];
              const std::uint32_t b = c == 1 ? sum : sum / 3;
              bright[p] = std::uint16_t(b);
              if (any) ++histogram[b];
            }
          }
        },
        [] {});
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t k = 0; k < kBrightnessBins; ++k) histogram_[k] += histogram[k];
  });
}

void PhysicalCombineRun::ChooseBand() {
  // The choice looks at brightness alone: the one-channel image of it chooses as the mapped
  // result would.
  const RobustStretch chosen =
      StretchFromImage(histogram_, brightness_.data(), width_, height_, 1,
                       empty_.empty() ? nullptr : empty_.data(), results_.StretchTarget,
                       band_.Gamma);
  band_ = chosen.Band;
  tone_ = std::make_unique<ToneTable>(band_);
  if (channels_ == 1) tone_->FillGrey();
}

void PhysicalCombineRun::ToneStrip(std::size_t s, ToneBuffers& buffers, std::uint64_t& pinned) {
  const StripSpan& strip = board_->Strips()[s];
  Rgb16* out = board_->PixelsOf(s);
  const std::uint16_t* bright =
      brightness_.data() + std::size_t(strip.FirstRow) * std::size_t(width_);
  if (channels_ == 1) {
    TonePixels(*tone_, band_, bright, 1, strip.Rows * width_, out, pinned);
  } else {
    const std::unique_ptr<InputFile> file = SpillOf(s);
    for (std::int32_t r = 0; r < strip.Rows; r += kToneRows) {
      const std::int32_t rows = std::min(kToneRows, strip.Rows - r);
      ReadStripRows(s, file, r, rows, buffers.Values);
      buffers.Mapped.resize(buffers.Values.size());
      MapOntoSamples(buffers.Values.data(), buffers.Values.size(), low_, MappedSpan(),
                     buffers.Mapped.data());
      TonePixels(*tone_, band_, buffers.Mapped.data(), channels_, rows * width_,
                 out + std::size_t(r) * std::size_t(width_), pinned);
    }
  }
  if (!linear_) std::filesystem::remove(SpillPath(s));
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pendingToned_.push_back(s);
    waiting = pendingToned_.size();
  }
  WriteTonedRows(waiting > std::size_t(pool_.Threads()));
}

// The toned strips go to the TIFF one thread at a time, as the linear rows do: a thread that
// finds the file busy leaves its strip to the writing one and goes on toning.
void PhysicalCombineRun::WriteTonedRows(bool wait) {
  for (;;) {
    std::unique_lock<std::mutex> file(tiffMutex_, std::defer_lock);
    if (wait) {
      file.lock();
    } else if (!file.try_lock()) {
      return;
    }
    for (;;) {
      std::size_t s = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pendingToned_.empty()) break;
        s = pendingToned_.front();
        pendingToned_.pop_front();
      }
      const StripSpan& strip = board_->Strips()[s];
      toned_->WriteRows(strip.FirstRow, strip.Rows, board_->PixelsOf(s));
      if (!showsStrips_) board_->ReleasePixels(s);
      board_->MarkDone(s);
    }
    file.unlock();
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingToned_.empty()) return;
  }
}

}  // namespace framestack
