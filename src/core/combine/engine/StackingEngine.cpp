#include "core/combine/engine/StackingEngine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
#include "core/combine/reduce/MaskedKernels.h"
#include "core/combine/reduce/SlabKernels.h"
#include "core/combine/read/StripPlan.h"
#include "core/combine/read/StripReader.h"
#include "core/stats/RobustStretch.h"
#include "core/write/TIFFWriter.h"

namespace framestack {
namespace {

struct Band {
  PixelBatch Pixels;
  std::size_t Strip = 0;
};

// What one thread owns for the whole run.
struct ThreadSlab {
  std::vector<std::uint16_t> Samples;   // frames x band pixels x channels
  std::vector<std::uint16_t> Reduced;   // band pixels x channels (x 3 without a kernel)
  std::vector<std::uint16_t> Pixel;     // one pixel's samples, for a reduction without a kernel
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
        Reduced(pixels * std::size_t(method == ReduceMethod::PerPixel ? 3 : channels)),
        Pixel(method == ReduceMethod::PerPixel ? 3 * frames : 0),
        Linear(linear ? pixels * std::size_t(channels) : 0),
        Rejected(rejected ? pixels * std::size_t(channels) : 0),
        Reducer(method == ReduceMethod::PerPixel ? ReduceMethod::Average : method, int(frames)) {}
};

// A strip's linear values and rejection counts, until its last band is done.
struct StripExtras {
  std::vector<float> Linear;
  std::vector<std::uint16_t> Rejected;
};

int ThreadsWithinDescriptors(int threads) {
  const std::size_t room = DescriptorRoom();
  const std::size_t fit =
      room > ReservedDescriptors ? (room - ReservedDescriptors) / DescriptorsPerThread : 1;
  return int(std::clamp<std::size_t>(fit, 1, std::size_t(std::max(1, threads))));
}

// Tones count reduced pixels (channels samples each, 1 or 3) into out and counts those the
// band pins to an edge: the flat-result check on every run, for one compare a pixel.
void TonePixels(const ToneTable& tone, const ToneBand& band, const std::uint16_t* reduced,
                int channels, std::int32_t count, Rgb16* out, std::uint64_t& pinned) {
  std::uint64_t edge = 0;
  if (channels == 1) {
    for (std::int32_t c = 0; c < count; ++c) {
      const std::uint16_t v = reduced[c];
      edge += (v <= band.Low || v >= band.High) ? 1 : 0;
      out[c] = tone.ToneGrey(v);
    }
  } else {
    for (std::int32_t c = 0; c < count; ++c) {
      const std::uint16_t* p = reduced + 3 * std::size_t(c);
      edge += PinnedSum(std::int32_t(p[0]) + p[1] + p[2], band.Low, band.High) ? 1 : 0;
      out[c] = tone.Tone(p[0], p[1], p[2]);
    }
  }
  pinned += edge;
}

class Combiner {
 public:
  Combiner(const std::vector<std::string>& frames, const std::vector<TImgRec>& described,
           const CombineOperation& op, std::int32_t width, std::int32_t height,
           const EngineOptions& options)
      : op_(op),
        method_(MethodOf(op.ReducePixel)),
        width_(width),
        height_(height),
        frames_(frames.size()),
        budget_(options.SlabSampleBudget),
        results_(options.Results),
        band_(options.Band),
        fromImage_(options.Results.Mode == BandMode::FromImage),
        wantsLinear_(!options.Results.LinearFile.empty()),
        wantsRejected_(!options.Results.RejectionMapFile.empty()),
        pool_(ThreadsWithinDescriptors(options.Threads), options.CreatableWorkers),
        reader_(frames, described, width, height, pool_, options.Aligned),
        missing_(method_, frames.size(), pool_.Threads()),
        emptyPixels_(options.EmptyPixels),
        tone_(options.Band),
        display_(std::size_t(width) * StripHeight * 3) {}

  RunOutcome Run(RunObserver& observer, const std::filesystem::path& resultFile,
                 EngineSummary* summary) {
    if (pool_.Threads() < pool_.RequestedThreads())
      ShowMessage(Text(Msg::ThreadsStartedFewer, pool_.Threads(), pool_.RequestedThreads()));
    observer.RunStarted(width_, height_);
    observer.Progress(0);
    if (!reader_.Prepare([&] { return observer.CancelRequested(); })) return RunOutcome::Cancelled;
    channels_ = reader_.SlabChannels();
    if (channels_ == 1 && !fromImage_) tone_.FillGrey();
    Plan();
    TiffResultFile output(resultFile.string(), width_, height_);
    output_ = &output;
    std::unique_ptr<FitsResultWriter> linear, rejected;
    if (wantsLinear_)
      linear = std::make_unique<FitsResultWriter>(results_.LinearFile.string(), width_, height_,
                                                  channels_, FitsResultWriter::Content::Linear,
                                                  results_.Header);
    if (wantsRejected_)
      rejected = std::make_unique<FitsResultWriter>(
          results_.RejectionMapFile.string(), width_, height_, channels_,
          FitsResultWriter::Content::RejectionCounts, results_.Header);
    linear_ = linear.get();
    rejected_ = rejected.get();
    if (fromImage_) {
      held_.resize(std::size_t(width_) * std::size_t(height_) * channels_);
      empty_.assign(std::size_t(width_) * std::size_t(height_), 0);
    }

    pool_.ForEachThread([&](int thread) { RunBands(thread, thread == 0 ? &observer : nullptr); });
    // What the other threads finished after the calling thread ran out of bands.
    if (fromImage_)
      ReportReducedStrips(observer);
    else
      ReportFinishedStrips(observer);
    if (failure_) std::rethrow_exception(failure_);
    if (cancelled_) return RunOutcome::Cancelled;
    if (emptyPixels_) *emptyPixels_ = missing_.EmptyPixels();
    if (fromImage_) {
      if (!ToneHeldImage(observer)) return RunOutcome::Cancelled;
    }
    observer.Progress(100);
    if (linear) linear->Commit();
    if (rejected) rejected->Commit();
    output.Commit();

    EngineSummary found;
    found.Band = band_;
    found.Flat = FlatCheckOf(pinned_, std::uint64_t(width_) * std::uint64_t(height_));
    found.RejectedSamples = rejectedSum_;
    found.Samples =
        std::uint64_t(width_) * std::uint64_t(height_) * std::uint64_t(channels_) * frames_;
    if (results_.NoticeFlatResult && !fromImage_ && found.Flat.Flat)
      ShowMessage(FlatResultMessage(found.Flat, band_.Low, band_.High, results_.FlatHint));
    if (summary) *summary = found;
    return RunOutcome::Done;
  }

 private:
  void Plan() {
    const std::int64_t perPixel =
        std::int64_t(channels_) * std::int64_t(std::max<std::size_t>(frames_, 1));
    batchLimit_ = std::max<std::int64_t>(1, budget_ / perPixel);
    strips_ = PlanStrips(height_, StripHeight);
    stripPixels_.resize(strips_.size());
    stripExtras_.resize(strips_.size());
    bandsLeft_ = std::make_unique<std::atomic<int>[]>(strips_.size());
    stripDone_.assign(strips_.size(), false);
    for (std::size_t s = 0; s < strips_.size(); ++s) {
      std::vector<PixelBatch> batches = PlanBatches(strips_[s], width_, batchLimit_);
      bandsLeft_[s].store(int(batches.size()));
      for (const PixelBatch& b : batches) {
        bands_.push_back({b, s});
        largestBand_ = std::max(largestBand_, b.Pixels());
      }
    }
  }

  // Claims bands until none is left or the run stops. The calling thread (observer set)
  // reports the strips finished so far between its bands.
  void RunBands(int thread, RunObserver* observer) {
    std::unique_ptr<ThreadSlab> owned;
    try {
      owned = std::make_unique<ThreadSlab>(method_, frames_, std::size_t(largestBand_), channels_,
                                           wantsLinear_, wantsRejected_);
      if (fromImage_) owned->Histogram.assign(kBrightnessBins, 0);
    } catch (const std::bad_alloc&) {
      // A thread without memory for its slab leaves the bands to the others; the calling
      // thread cannot, since it shows the strips.
      if (thread != 0) return;
      Fail(0, std::current_exception());
      return;
    }
    ThreadSlab& slab = *owned;
    try {
      for (;;) {
        if (observer) {
          if (fromImage_)
            ReportReducedStrips(*observer);
          else
            ReportFinishedStrips(*observer);
        }
        if (stop_.load(std::memory_order_relaxed)) break;
        const std::size_t k = next_.fetch_add(1);
        if (k >= bands_.size()) break;
        try {
          RunBand(bands_[k], slab, thread);
        } catch (...) {
          Fail(k, std::current_exception());
          break;
        }
      }
    } catch (...) {
      Fail(0, std::current_exception());
    }
    MergeCounts(slab);
  }

  void MergeCounts(const ThreadSlab& slab) {
    std::lock_guard<std::mutex> lock(mutex_);
    pinned_ += slab.Pinned;
    rejectedSum_ += slab.RejectedSum;
    if (!slab.Histogram.empty()) {
      if (histogram_.empty()) histogram_.assign(kBrightnessBins, 0);
      for (std::size_t k = 0; k < kBrightnessBins; ++k) histogram_[k] += slab.Histogram[k];
    }
  }

  void Fail(std::size_t band, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first band in order decides the message, whatever the threads did.
    if (!failure_ || band < failedBand_) {
      failure_ = error;
      failedBand_ = band;
    }
    stop_.store(true);
  }

  Rgb16* StripPixels(std::size_t s) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Rgb16>& pixels = stripPixels_[s];
    if (pixels.empty()) {
      // A strip shown already lends its rows: fresh ones would cost a page fault each, and
      // the threads' faults queue on one lock of the process.
      if (!spareStrips_.empty()) {
        pixels.swap(spareStrips_.back());
        spareStrips_.pop_back();
      }
      pixels.resize(std::size_t(strips_[s].Rows) * std::size_t(width_));
    }
    return pixels.data();
  }

  StripExtras& ExtrasOf(std::size_t s) {
    std::lock_guard<std::mutex> lock(mutex_);
    StripExtras& extras = stripExtras_[s];
    const std::size_t count = std::size_t(strips_[s].Rows) * std::size_t(width_) * channels_;
    if (wantsLinear_ && extras.Linear.empty()) extras.Linear.resize(count);
    if (wantsRejected_ && extras.Rejected.empty()) extras.Rejected.resize(count);
    return extras;
  }

  // Copies a band's values (positions in band order) to their place in a strip's rows.
  template <typename T>
  void PlaceBand(const PixelBatch& b, const StripSpan& strip, const T* band, T* stripValues,
                 int channels) const {
    const std::size_t rowLength = std::size_t(b.Columns) * std::size_t(channels);
    for (std::int32_t r = 0; r < b.Rows; ++r) {
      const std::size_t at = (std::size_t(b.FirstRow - strip.FirstRow + r) * std::size_t(width_) +
                              std::size_t(b.FirstColumn)) *
                             std::size_t(channels);
      std::copy(band + std::size_t(r) * rowLength, band + std::size_t(r + 1) * rowLength,
                stripValues + at);
    }
  }

  void RunBand(const Band& band, ThreadSlab& slab, int thread) {
    const PixelBatch& b = band.Pixels;
    const std::size_t pixels = std::size_t(b.Pixels());
    const std::size_t positions = pixels * std::size_t(channels_);
    reader_.ReadBand(b, slab.Samples.data(), channels_, thread);
    const StripSpan& strip = strips_[band.Strip];
    const bool extras = wantsLinear_ || wantsRejected_;
    // The reduced values, channels_ a pixel (3 for a reduction without a kernel).
    int reducedChannels = channels_;
    const ReduceExtras wanted{wantsLinear_ ? slab.Linear.data() : nullptr,
                              wantsRejected_ ? slab.Rejected.data() : nullptr};
    if (method_ == ReduceMethod::PerPixel) {
      ReducePixels(b, slab);
      reducedChannels = 3;
    } else if (extras) {
      slab.Reducer.Reduce(slab.Samples.data(), positions, positions, slab.Reduced.data(), wanted);
    } else {
      slab.Reducer.Reduce(slab.Samples.data(), positions, positions, slab.Reduced.data());
    }
    // Pixels that some aligned frame does not cover are reduced again over the samples present.
    if (method_ != ReduceMethod::PerPixel)
      missing_.Patch(reader_, b, slab.Samples.data(), channels_, slab.Reduced.data(), thread,
                     wanted);
    const std::uint16_t* reduced = slab.Reduced.data();
    if (extras) KeepExtras(band, slab, reduced, reducedChannels);

    if (fromImage_) {
      HoldReduced(b, strip, slab, reduced, reducedChannels);
    } else {
      Rgb16* out = StripPixels(band.Strip) +
                   std::size_t(b.FirstRow - strip.FirstRow) * std::size_t(width_) +
                   std::size_t(b.FirstColumn);
      for (std::int32_t r = 0; r < b.Rows; ++r)
        TonePixels(tone_, band_,
                   reduced + std::size_t(r) * std::size_t(b.Columns) * std::size_t(reducedChannels),
                   reducedChannels, b.Columns, out + std::size_t(r) * std::size_t(width_),
                   slab.Pinned);
    }
    if (bandsLeft_[band.Strip].fetch_sub(1) == 1) FinishStrip(band.Strip);
  }

  // The linear values and rejection counts of a band into its strip's buffers.
  void KeepExtras(const Band& band, ThreadSlab& slab, const std::uint16_t* reduced,
                  int reducedChannels) {
    const PixelBatch& b = band.Pixels;
    const std::size_t positions = std::size_t(b.Pixels()) * std::size_t(channels_);
    if (method_ == ReduceMethod::PerPixel) {
      // No statistic before rounding to show: the reduced values themselves.
      for (std::size_t p = 0; p < positions; ++p) {
        const std::size_t pixel = p / std::size_t(channels_);
        const std::size_t channel = p % std::size_t(channels_);
        if (wantsLinear_)
          slab.Linear[p] = float(reduced[pixel * std::size_t(reducedChannels) + channel]);
        if (wantsRejected_) slab.Rejected[p] = 0;
      }
    }
    StripExtras& extras = ExtrasOf(band.Strip);
    const StripSpan& strip = strips_[band.Strip];
    if (wantsLinear_) PlaceBand(b, strip, slab.Linear.data(), extras.Linear.data(), channels_);
    if (wantsRejected_) {
      std::uint64_t sum = 0;
      for (std::size_t p = 0; p < positions; ++p) sum += slab.Rejected[p];
      slab.RejectedSum += sum;
      PlaceBand(b, strip, slab.Rejected.data(), extras.Rejected.data(), channels_);
    }
  }

  // For the band from the image: the reduced band kept for the tone pass, and its pixels'
  // brightness counted.
  void HoldReduced(const PixelBatch& b, const StripSpan& strip, ThreadSlab& slab,
                   const std::uint16_t* reduced, int reducedChannels) {
    const std::size_t pixels = std::size_t(b.Pixels());
    std::uint64_t* histogram = slab.Histogram.data();
    // Pixels that no frame has a sample of stay out of the statistics.
    const auto at = [&](std::size_t p) {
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
        for (std::size_t f = 0; f < frames_ && !present; ++f)
          present = slab.Footprints[f * pixels + p] != 0;
        if (!present) empty_[at(p)] = 1;
      }
    }
    if (reducedChannels == channels_) {
      PlaceBand(b, strip, reduced, held_.data() + std::size_t(strip.FirstRow) * width_ * channels_,
                channels_);
    } else {
      // A reduction without a kernel on a grey series: its R sample stands for the pixel.
      std::vector<std::uint16_t> grey(pixels);
      for (std::size_t p = 0; p < pixels; ++p) grey[p] = reduced[3 * p];
      PlaceBand(b, strip, grey.data(),
                held_.data() + std::size_t(strip.FirstRow) * width_ * channels_, channels_);
    }
    for (std::size_t p = 0; p < pixels; ++p) {
      if (misses && empty_[at(p)]) continue;
      const std::uint16_t* v = reduced + p * std::size_t(reducedChannels);
      ++histogram[channels_ == 1 ? v[0] : (std::uint32_t(v[0]) + v[1] + v[2]) / 3];
    }
  }

  // The last band of a strip is done: its rows go to the files.
  void FinishStrip(std::size_t s) {
    const StripSpan& strip = strips_[s];
    if (linear_ || rejected_) {
      StripExtras extras;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        extras = std::move(stripExtras_[s]);
      }
      // One thread at a time may write a FITS file.
      std::lock_guard<std::mutex> lock(fitsMutex_);
      if (linear_) linear_->WriteRows(strip.FirstRow, strip.Rows, extras.Linear.data());
      if (rejected_) rejected_->WriteRows(strip.FirstRow, strip.Rows, extras.Rejected.data());
    }
    if (!fromImage_) output_->WriteRows(strip.FirstRow, strip.Rows, StripPixels(s));
    std::lock_guard<std::mutex> lock(mutex_);
    stripDone_[s] = true;
  }

  // A reduction the kernels do not know, one pixel at a time, into slab.Reduced (R, G, B).
  void ReducePixels(const PixelBatch& b, ThreadSlab& slab) {
    const int n = int(frames_);
    const std::size_t stride = std::size_t(b.Pixels()) * std::size_t(channels_);
    TChannelSamples samples{slab.Pixel.data(), slab.Pixel.data() + n, slab.Pixel.data() + 2 * n};
    const std::size_t count = std::size_t(b.Pixels());
    for (std::size_t p = 0; p < count; ++p) {
      const std::uint16_t* sample = slab.Samples.data() + p * std::size_t(channels_);
      for (int f = 0; f < n; ++f, sample += stride) {
        samples.R[f] = sample[0];
        samples.G[f] = sample[channels_ == 3 ? 1 : 0];
        samples.B[f] = sample[channels_ == 3 ? 2 : 0];
      }
      Rgb16 pixel;
      op_.ReducePixel(samples, n, pixel);
      slab.Reduced[3 * p] = pixel.R;
      slab.Reduced[3 * p + 1] = pixel.G;
      slab.Reduced[3 * p + 2] = pixel.B;
    }
  }

  // The band from the image: chosen from every reduced pixel, whatever the threads and
  // bands, then a second pass tones the held image strip by strip, in parallel, reported in
  // order as the first pass's strips are.
  bool ToneHeldImage(RunObserver& observer) {
    const RobustStretch chosen =
        StretchFromImage(histogram_, held_.data(), width_, height_, channels_, empty_.data(),
                         results_.StretchTarget, band_.Gamma);
    band_ = chosen.Band;
    tone_ = ToneTable(band_);
    if (channels_ == 1) tone_.FillGrey();
    tonePass_ = true;
    reported_ = 0;
    next_.store(0);
    stripDone_.assign(strips_.size(), false);
    pool_.ForEachThread([&](int thread) {
      RunObserver* watcher = thread == 0 ? &observer : nullptr;
      std::uint64_t pinned = 0;
      try {
        for (;;) {
          if (watcher) ReportFinishedStrips(*watcher);
          if (stop_.load(std::memory_order_relaxed)) break;
          const std::size_t s = next_.fetch_add(1);
          if (s >= strips_.size()) break;
          try {
            ToneStrip(s, pinned);
          } catch (...) {
            Fail(s, std::current_exception());
            break;
          }
        }
      } catch (...) {
        Fail(0, std::current_exception());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      pinned_ += pinned;
    });
    ReportFinishedStrips(observer);
    if (failure_) std::rethrow_exception(failure_);
    return !cancelled_;
  }

  void ToneStrip(std::size_t s, std::uint64_t& pinned) {
    const StripSpan& strip = strips_[s];
    Rgb16* out = StripPixels(s);
    const std::size_t count = std::size_t(strip.Rows) * std::size_t(width_);
    TonePixels(tone_, band_, held_.data() + std::size_t(strip.FirstRow) * width_ * channels_,
               channels_, std::int32_t(count), out, pinned);
    output_->WriteRows(strip.FirstRow, strip.Rows, out);
    std::lock_guard<std::mutex> lock(mutex_);
    stripDone_[s] = true;
  }

  int Gauge(std::size_t strip) const {
    const int gauge = GaugeAfterStrip(strip, StripHeight, height_);
    // With the band from the image the reduction is the first half of the run.
    if (!fromImage_) return gauge;
    return tonePass_ ? 50 + gauge / 2 : gauge / 2;
  }

  // First pass with the band from the image: the strips reduced so far, in order, as
  // progress; polls cancel after each.
  void ReportReducedStrips(RunObserver& observer) {
    for (;;) {
      if (cancelled_ || reported_ >= strips_.size()) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stripDone_[reported_]) return;
      }
      observer.Progress(Gauge(reported_));
      ++reported_;
      if (observer.CancelRequested()) {
        cancelled_ = true;
        stop_.store(true);
        return;
      }
    }
  }

  // Tells the observer of every strip finished in order since the last call; polls cancel
  // after each, and stops the run when it is asked for.
  void ReportFinishedStrips(RunObserver& observer) {
    for (;;) {
      if (cancelled_ || reported_ >= strips_.size()) return;
      std::vector<Rgb16> pixels;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stripDone_[reported_]) return;
        pixels.swap(stripPixels_[reported_]);
      }
      const StripSpan& strip = strips_[reported_];
      observer.StripFinished(Display(strip, pixels));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        spareStrips_.push_back(std::move(pixels));
      }
      observer.Progress(Gauge(reported_));
      ++reported_;
      if (observer.CancelRequested()) {
        cancelled_ = true;
        stop_.store(true);
        return;
      }
    }
  }

  ResultStrip Display(const StripSpan& strip, const std::vector<Rgb16>& pixels) {
    const std::size_t count = std::size_t(strip.Rows) * std::size_t(width_);
    for (std::size_t k = 0; k < count; ++k) {
      display_[3 * k] = std::uint8_t(pixels[k].B >> 8);
      display_[3 * k + 1] = std::uint8_t(pixels[k].G >> 8);
      display_[3 * k + 2] = std::uint8_t(pixels[k].R >> 8);
    }
    return {strip.FirstRow, strip.Rows, width_, std::span<const Rgb16>(pixels.data(), count),
            std::span<const std::uint8_t>(display_.data(), count * 3)};
  }

  const CombineOperation& op_;
  ReduceMethod method_;
  std::int32_t width_;
  std::int32_t height_;
  std::size_t frames_;
  std::int64_t budget_;
  const EngineResults& results_;
  ToneBand band_;
  bool fromImage_;
  bool wantsLinear_;
  bool wantsRejected_;
  WorkerPool pool_;
  StripReader reader_;
  MissingSamples missing_;
  std::int64_t* emptyPixels_;
  ToneTable tone_;
  std::vector<std::uint8_t> display_;
  TiffResultFile* output_ = nullptr;
  FitsResultWriter* linear_ = nullptr;
  FitsResultWriter* rejected_ = nullptr;
  int channels_ = 3;
  std::int64_t batchLimit_ = 1;
  std::int64_t largestBand_ = 1;
  std::vector<StripSpan> strips_;
  std::vector<Band> bands_;
  std::unique_ptr<std::atomic<int>[]> bandsLeft_;
  // The reduced image, for the band from the image: rows of width_ x channels_ samples.
  std::vector<std::uint16_t> held_;
  std::vector<std::uint8_t> empty_;  // 1 for a pixel of held_ without any sample
  bool tonePass_ = false;

  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::mutex fitsMutex_;
  std::vector<std::vector<Rgb16>> stripPixels_;  // until reported; guarded by mutex_
  std::vector<std::vector<Rgb16>> spareStrips_;  // reported, for the next strips; guarded too
  std::vector<StripExtras> stripExtras_;         // until written; guarded by mutex_
  std::vector<bool> stripDone_;                  // guarded by mutex_
  std::exception_ptr failure_;                   // guarded by mutex_
  std::size_t failedBand_ = 0;
  std::uint64_t pinned_ = 0;       // guarded by mutex_
  std::uint64_t rejectedSum_ = 0;  // guarded by mutex_
  BrightnessHistogram histogram_;  // guarded by mutex_

  // The calling thread's own.
  std::size_t reported_ = 0;
  bool cancelled_ = false;
};

}  // namespace

RunOutcome CombineCheckedFrames(const std::vector<std::string>& frames,
                                const std::vector<TImgRec>& described, const CombineOperation& op,
                                const std::filesystem::path& resultFile, RunObserver& observer,
                                const EngineOptions& options) {
  Combiner combiner(frames, described, op, described.at(0).Width, described.at(0).Height, options);
  return combiner.Run(observer, resultFile, options.Summary);
}

}  // namespace framestack
