/*
 * Combines the frames in one pass over bands, or in two when the tone limits come from the image
 * itself. In the reduction pass each thread claims bands, reads, reduces and patches them, then
 * tones them into their strip or, for two passes, holds the values and counts brightness. The tone
 * pass chooses the limits from the merged counts and tones the held image strip by strip. Threads
 * count in private and add their totals through Merge, while board_ tracks the strips that the
 * calling thread reports in order. Files are committed only after every pass has succeeded.
 */
#include "core/combine/engine/CombineRun.h"

#include <algorithm>
#include <new>

#include "core/base/Messages.h"
#include "core/combine/engine/TonePixels.h"
#include "core/combine/read/DescriptorBudget.h"
#include "core/combine/reduce/SlabKernels.h"
#include "core/stats/RobustStretch.h"
#include "core/write/TIFFWriter.h"

namespace framestack {

// What one thread owns for the whole run.
struct CombineRun::ThreadSlab {
  std::vector<std::uint16_t> Samples;   // frames x band pixels x channels
  std::vector<std::uint16_t> Reduced;   // band pixels x channels
  std::vector<float> Linear;            // band pixels x channels, for a linear file
  std::vector<std::uint16_t> Rejected;  // band pixels x channels, for a rejection map
  BrightnessHistogram Histogram;        // of the pixels reduced, for the band from the image
  std::vector<std::uint8_t> Footprints;  // frames x band pixels, for the band from the image
  std::uint64_t Pinned = 0;             // pixels toned so far that the band pins to an edge
  std::uint64_t RejectedSum = 0;
  SlabReducer Reducer;
  ThreadSlab(ReduceMethod method, std::size_t frames, std::size_t pixels, int channels, bool linear,
             bool rejected)
      : Samples(pixels * std::size_t(channels) * frames),
        Reduced(pixels * std::size_t(channels)),
        Linear(linear ? pixels * std::size_t(channels) : 0),
        Rejected(rejected ? pixels * std::size_t(channels) : 0),
        Reducer(method, int(frames)) {}
};

// Until TonePass replaces them, band_ and tone_ hold the options' band; when the limits come from
// the image, only its Gamma is used. Linear values are wanted either for a file or to be handed
// back in the summary.
CombineRun::CombineRun(const std::vector<std::string>& frames,
                       const std::vector<TImgRec>& described, const CombineOperation& op,
                       std::int32_t width, std::int32_t height, const EngineOptions& options)
    : method_(op.Method),
      width_(width),
      height_(height),
      frames_(frames.size()),
      budget_(options.SlabSampleBudget),
      results_(options.Results),
      fromImage_(options.Results.Mode == BandMode::FromImage),
      wantsLinear_(!options.Results.LinearFile.empty() || options.Results.HoldLinear),
      wantsRejected_(!options.Results.RejectionMapFile.empty()),
      band_(options.Band),
      tone_(options.Band),
      pool_(ThreadsWithinDescriptors(options.Threads), options.CreatableWorkers),
      reader_(frames, described, width, height, pool_, options.Aligned, options.Prepare),
      missing_(method_, frames.size(), pool_.Threads()),
      emptyPixels_(options.EmptyPixels) {}

CombineRun::~CombineRun() = default;

RunOutcome CombineRun::Run(RunObserver& observer, const std::filesystem::path& resultFile,
                           StackingSummary* summary) {
  if (pool_.Threads() < pool_.RequestedThreads())
    ShowMessage(Text(Msg::ThreadsStartedFewer, pool_.Threads(), pool_.RequestedThreads()));
  observer.RunStarted(width_, height_);
  observer.Progress(0);
  // Comes first because SlabChannels, asked next, sizes the bands, buffers and files; a cancel
  // here leaves before any writer exists.
  if (!reader_.Prepare([&] { return observer.CancelRequested(); })) return RunOutcome::Cancelled;
  channels_ = reader_.SlabChannels();
  if (channels_ == 1 && !fromImage_) tone_.FillGrey();
  PlanBands();
  TiffResultFile toned(resultFile.string(), width_, height_);
  toned_ = &toned;
  std::unique_ptr<FitsResultWriter> linear, rejected;
  if (!results_.LinearFile.empty())
    linear =
        std::make_unique<FitsResultWriter>(results_.LinearFile.string(), width_, height_, channels_,
                                           FitsResultWriter::Content::Linear, results_.Header);
  if (results_.HoldLinear)
    heldLinear_.resize(std::size_t(width_) * std::size_t(height_) * std::size_t(channels_));
  if (wantsRejected_)
    rejected = std::make_unique<FitsResultWriter>(
        results_.RejectionMapFile.string(), width_, height_, channels_,
        FitsResultWriter::Content::RejectionCounts, results_.Header);
  // The threads write through these plain pointers; the writers are locals of Run and outlive both
  // passes.
  linear_ = linear.get();
  rejected_ = rejected.get();
  if (fromImage_) {
    // No pixel can be toned until all are reduced, so the whole image is held: 6000 x 4000 in 3
    // channels takes 144000000 bytes. empty_ has one entry a pixel, marking those without a sample
    // in any frame.
    held_.resize(std::size_t(width_) * std::size_t(height_) * channels_);
    empty_.assign(std::size_t(width_) * std::size_t(height_), 0);
  }

  ReductionPass(observer);
  // Checked before cancel, so a failure is thrown even when the run was also cancelled.
  claims_.RethrowFailure();
  if (board_->Cancelled()) return RunOutcome::Cancelled;
  if (emptyPixels_) *emptyPixels_ = missing_.EmptyPixels();
  if (fromImage_ && !TonePass(observer)) return RunOutcome::Cancelled;
  observer.Progress(100);
  // The toned TIFF is committed last, so an error from either other commit leaves it uncommitted.
  if (linear) linear->Commit();
  if (rejected) rejected->Commit();
  toned.Commit();

  StackingSummary found;
  found.Band = band_;
  found.Flat = FlatCheckOf(counts_.Pinned, std::uint64_t(width_) * std::uint64_t(height_));
  found.RejectedSamples = counts_.Rejected;
  // Counts each frame at every pixel and channel, whether or not it has a sample there: 10 frames
  // of 100 x 100 in 3 channels give 300000.
  found.Samples =
      std::uint64_t(width_) * std::uint64_t(height_) * std::uint64_t(channels_) * frames_;
  if (results_.HoldLinear) found.Linear = {width_, height_, channels_, std::move(heldLinear_)};
  if (results_.NoticeFlatResult && !fromImage_ && found.Flat.Flat)
    ShowMessage(FlatResultMessage(found.Flat, band_.Low, band_.High, results_.FlatHint));
  if (summary) *summary = std::move(found);
  return RunOutcome::Done;
}

void CombineRun::PlanBands() {
  const std::int64_t perPixel =
      std::int64_t(channels_) * std::int64_t(std::max<std::size_t>(frames_, 1));
  // With 2097152 samples of budget and 40 grey frames, a band holds up to 52428 pixels. The inner
  // max avoids dividing by zero, the outer one keeps at least a pixel a band.
  const std::int64_t batchLimit = std::max<std::int64_t>(1, budget_ / perPixel);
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

void CombineRun::ReportTo(RunObserver* observer, bool showStrips) {
  // Only thread 0 carries an observer; for the others this does nothing. claims_ goes along so
  // that a cancel can stop the claiming.
  if (observer) board_->ReportInOrder(*observer, showStrips, claims_);
}

void CombineRun::ReductionPass(RunObserver& observer) {
  board_->BeginPass(fromImage_ ? StripBoard::Gauge::FirstHalf : StripBoard::Gauge::Whole);
  claims_.Begin(bands_.size());
  pool_.ForEachThread([&](int thread) { ReduceBands(thread, thread == 0 ? &observer : nullptr); });
  // What the other threads finished after the calling thread ran out of bands.
  ReportTo(&observer, !fromImage_);
}

// Claims bands until none is left or the run stops. The calling thread (observer set)
// reports the strips finished so far between its bands.
void CombineRun::ReduceBands(int thread, RunObserver* observer) {
  std::unique_ptr<ThreadSlab> owned;
  try {
    owned = std::make_unique<ThreadSlab>(method_, frames_, std::size_t(largestBand_), channels_,
                                         wantsLinear_, wantsRejected_);
    // Sized inside the try, so lack of memory here is handled like a missing slab. For a fixed
    // band it stays empty, which tells Merge to skip it.
    if (fromImage_) owned->Histogram.assign(kBrightnessBins, 0);
  } catch (const std::bad_alloc&) {
    // A thread without memory for its slab leaves the bands to the others; the calling
    // thread cannot, since it shows the strips.
    if (thread == 0) claims_.Fail(0, std::current_exception());
    return;
  }
  ThreadSlab& slab = *owned;
  claims_.Run([&](std::size_t k) { RunBand(bands_[k], slab, thread); },
              [&] { ReportTo(observer, !fromImage_); });
  // Added once per thread, after its last band, so the bands themselves need no lock for counting.
  Merge(slab.Pinned, slab.RejectedSum, slab.Histogram);
}

void CombineRun::Merge(std::uint64_t pinned, std::uint64_t rejected,
                       const BrightnessHistogram& histogram) {
  std::lock_guard<std::mutex> lock(mutex_);
  counts_.Pinned += pinned;
  counts_.Rejected += rejected;
  // TonePass passes an empty histogram, as does a run with a fixed band. The first thread to bring
  // counts sizes the total.
  if (!histogram.empty()) {
    if (counts_.Histogram.empty()) counts_.Histogram.assign(kBrightnessBins, 0);
    for (std::size_t k = 0; k < kBrightnessBins; ++k) counts_.Histogram[k] += histogram[k];
  }
}

void CombineRun::RunBand(const Band& band, ThreadSlab& slab, int thread) {
  const PixelBatch& b = band.Pixels;
  const std::size_t positions = std::size_t(b.Pixels()) * std::size_t(channels_);
  reader_.ReadBand(b, slab.Samples.data(), channels_, thread);
  const bool extras = wantsLinear_ || wantsRejected_;
  const ReduceExtras wanted{wantsLinear_ ? slab.Linear.data() : nullptr,
                            wantsRejected_ ? slab.Rejected.data() : nullptr};
  if (extras)
    slab.Reducer.Reduce(slab.Samples.data(), positions, positions, slab.Reduced.data(), wanted);
  else
    slab.Reducer.Reduce(slab.Samples.data(), positions, positions, slab.Reduced.data());
  // Pixels that some frame has no sample of are reduced again over the samples present.
  missing_.Patch(reader_, b, slab.Samples.data(), channels_, slab.Reduced.data(), thread, wanted);
  // After Patch, so the kept values include its corrections.
  if (extras) KeepExtras(band, slab);

  if (fromImage_) {
    HoldReduced(band, slab);
  } else {
    const StripSpan& strip = board_->Strips()[band.Strip];
    Rgb16* out = board_->PixelsOf(band.Strip) +
                 std::size_t(b.FirstRow - strip.FirstRow) * std::size_t(width_) +
                 std::size_t(b.FirstColumn);
    const std::uint16_t* reduced = slab.Reduced.data();
    for (std::int32_t r = 0; r < b.Rows; ++r)
      TonePixels(tone_, band_,
                 reduced + std::size_t(r) * std::size_t(b.Columns) * std::size_t(channels_),
                 channels_, b.Columns, out + std::size_t(r) * std::size_t(width_), slab.Pinned);
  }
  // Must come last: once the final band is counted, FinishStrip writes the strip and everything
  // placed above has to be there.
  if (board_->BandDone(band.Strip)) FinishStrip(band.Strip);
}

// The linear values and rejection counts of a band into its strip's buffers.
void CombineRun::KeepExtras(const Band& band, ThreadSlab& slab) {
  const PixelBatch& b = band.Pixels;
  const std::size_t positions = std::size_t(b.Pixels()) * std::size_t(channels_);
  StripExtras& extras = board_->ExtrasOf(band.Strip, wantsLinear_, wantsRejected_, channels_);
  const StripSpan& strip = board_->Strips()[band.Strip];
  if (wantsLinear_)
    PlaceBand(b, strip, width_, channels_, slab.Linear.data(), extras.Linear.data());
  if (wantsRejected_) {
    std::uint64_t sum = 0;
    for (std::size_t p = 0; p < positions; ++p) sum += slab.Rejected[p];
    slab.RejectedSum += sum;
    PlaceBand(b, strip, width_, channels_, slab.Rejected.data(), extras.Rejected.data());
  }
}

// For the band from the image: the reduced band kept for the tone pass, and its pixels'
// brightness counted.
void CombineRun::HoldReduced(const Band& band, ThreadSlab& slab) {
  const PixelBatch& b = band.Pixels;
  const StripSpan& strip = board_->Strips()[band.Strip];
  const std::uint16_t* reduced = slab.Reduced.data();
  // Places the band in its strip's part of the image: a strip from row 30, at width 4000 and 3
  // channels, starts at 30 x 4000 x 3 = 360000.
  PlaceBand(b, strip, width_, channels_, reduced,
            held_.data() + std::size_t(strip.FirstRow) * width_ * channels_);
  std::uint64_t* histogram = slab.Histogram.data();
  const std::size_t pixels = std::size_t(b.Pixels());
  // Pixels that no frame has a sample of stay out of the statistics.
  const auto at = [&](std::size_t p) {
    // Turns a band index into an image index. For a band at row 30, column 10, 20 columns wide in
    // an image 100 wide, p = 45 is 2 rows down and 5 across: 3000 + 200 + 10 + 5 = 3215.
    return std::size_t(b.FirstRow) * std::size_t(width_) +
           (p / std::size_t(b.Columns)) * std::size_t(width_) + std::size_t(b.FirstColumn) +
           p % std::size_t(b.Columns);
  };
  const bool misses = reader_.MissesSamples(b);
  if (misses) {
    slab.Footprints.resize(pixels * frames_);
    reader_.ReadFootprints(b, slab.Footprints.data());
    for (std::size_t p = 0; p < pixels; ++p) {
      bool present = false;
      // Footprints lie frame after frame, pixels entries each; the search ends at the first frame
      // that has the pixel.
      for (std::size_t f = 0; f < frames_ && !present; ++f)
        present = slab.Footprints[f * pixels + p] != 0;
      if (!present) empty_[at(p)] = 1;
    }
  }
  for (std::size_t p = 0; p < pixels; ++p) {
    if (misses && empty_[at(p)]) continue;
    const std::uint16_t* v = reduced + p * std::size_t(channels_);
    // The sum needs more than 16 bits: three channels of 60000 add to 180000, then count in bin
    // 60000. The mean never exceeds 65535.
    ++histogram[channels_ == 1 ? v[0] : (std::uint32_t(v[0]) + v[1] + v[2]) / 3];
  }
}

// The last band of a strip is done: its rows go to the files.
void CombineRun::FinishStrip(std::size_t s) {
  const StripSpan& strip = board_->Strips()[s];
  if (wantsLinear_ || rejected_) {
    StripExtras extras = board_->TakeExtras(s);
    if (results_.HoldLinear)
      std::copy_n(extras.Linear.data(),
                  std::size_t(strip.Rows) * std::size_t(width_) * std::size_t(channels_),
                  heldLinear_.data() +
                      std::size_t(strip.FirstRow) * std::size_t(width_) * std::size_t(channels_));
    // One lock serves both writers, so strips from different threads reach them one at a time;
    // toned_ is written outside it.
    std::lock_guard<std::mutex> lock(fitsMutex_);
    if (linear_) linear_->WriteRows(strip.FirstRow, strip.Rows, extras.Linear.data());
    if (rejected_) rejected_->WriteRows(strip.FirstRow, strip.Rows, extras.Rejected.data());
  }
  if (!fromImage_) toned_->WriteRows(strip.FirstRow, strip.Rows, board_->PixelsOf(s));
  // Last, because from here on the calling thread may report the strip.
  board_->MarkDone(s);
}

// The band from the image: chosen from every reduced pixel, whatever the threads and bands,
// then a second pass tones the held image strip by strip, in parallel, reported in order as
// the first pass's strips are.
bool CombineRun::TonePass(RunObserver& observer) {
  const RobustStretch chosen =
      StretchFromImage(counts_.Histogram, held_.data(), width_, height_, channels_,
                       empty_.data(), results_.StretchTarget, band_.Gamma);
  // The chosen limits replace the configured ones before any thread starts toning, and Run later
  // reports them in the summary.
  band_ = chosen.Band;
  tone_ = ToneTable(band_);
  if (channels_ == 1) tone_.FillGrey();
  board_->BeginPass(StripBoard::Gauge::SecondHalf);
  // Begin resets the counter but not the stop flag; a stopped first pass never gets here, since
  // Run has left by then.
  claims_.Begin(board_->Strips().size());
  pool_.ForEachThread([&](int thread) {
    RunObserver* watcher = thread == 0 ? &observer : nullptr;
    std::uint64_t pinned = 0;
    claims_.Run([&](std::size_t s) { ToneStrip(s, pinned); }, [&] { ReportTo(watcher, true); });
    Merge(pinned, 0, {});
  });
  ReportTo(&observer, true);
  claims_.RethrowFailure();
  return !board_->Cancelled();
}

void CombineRun::ToneStrip(std::size_t s, std::uint64_t& pinned) {
  const StripSpan& strip = board_->Strips()[s];
  Rgb16* out = board_->PixelsOf(s);
  const std::size_t count = std::size_t(strip.Rows) * std::size_t(width_);
  // held_ and the strip are both packed at full image width, so the whole strip can be toned as
  // one long row.
  TonePixels(tone_, band_, held_.data() + std::size_t(strip.FirstRow) * width_ * channels_,
             channels_, std::int32_t(count), out, pinned);
  toned_->WriteRows(strip.FirstRow, strip.Rows, out);
  board_->MarkDone(s);
}

}  // namespace framestack
