/*
 * Combines the frames into one toned TIFF, with every pool thread claiming bands, pieces of a
 * strip, from a shared counter. A band is read for all frames, reduced, toned and placed in its
 * strip's buffer; the thread that ends a strip's last band writes the rows. The calling thread
 * reports strips in order between its own bands and polls for cancel after each. Preparing the
 * reader must come before planning, as the channel count sets the band size, and the result is
 * committed only when no failure or cancel ended the run.
 */
#include "core/combine/StackingEngine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include "core/Messages.h"
#include "core/WorkerPool.h"
#include "core/combine/MaskedKernels.h"
#include "core/combine/SlabKernels.h"
#include "core/combine/StripPlan.h"
#include "core/combine/StripReader.h"
#include "core/write/TIFFWriter.h"

namespace framestack {
namespace {

struct Band {
  PixelBatch Pixels;
  std::size_t Strip = 0;
};

// What one thread owns for the whole run.
struct ThreadSlab {
  std::vector<std::uint16_t> Samples;  // frames x band pixels x channels
  std::vector<std::uint16_t> Reduced;  // band pixels x channels
  std::vector<std::uint16_t> Pixel;    // one pixel's samples, for a reduction without a kernel
  SlabReducer Reducer;
  // A PerPixel run never calls Reducer; building it as Average spares it a sorting network. Only
  // such a run needs Pixel, with room for n samples each of R, G and B.
  ThreadSlab(ReduceMethod method, std::size_t frames, std::size_t samples, std::size_t reduced)
      : Samples(samples),
        Reduced(reduced),
        Pixel(method == ReduceMethod::PerPixel ? 3 * frames : 0),
        Reducer(method == ReduceMethod::PerPixel ? ReduceMethod::Average : method, int(frames)) {}
};

int ThreadsWithinDescriptors(int threads) {
  const std::size_t room = DescriptorRoom();
  // The test keeps the unsigned subtraction from wrapping. With, say, 20 reserved, 10 per thread
  // and room for 65, four threads fit; a quotient of 0 is raised to 1, and the inner max keeps
  // clamp's bounds in order when threads is 0 or less.
  const std::size_t fit =
      room > ReservedDescriptors ? (room - ReservedDescriptors) / DescriptorsPerThread : 1;
  return int(std::clamp<std::size_t>(fit, 1, std::size_t(std::max(1, threads))));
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
        pool_(ThreadsWithinDescriptors(options.Threads), options.CreatableWorkers),
        reader_(frames, described, width, height, pool_, options.Aligned),
        missing_(method_, frames.size(), pool_.Threads()),
        emptyPixels_(options.EmptyPixels),
        tone_(options.Band),
        display_(std::size_t(width) * StripHeight * 3) {}

  RunOutcome Run(RunObserver& observer, const std::filesystem::path& resultFile) {
    if (pool_.Threads() < pool_.RequestedThreads())
      ShowMessage("Spusteno jen " + std::to_string(pool_.Threads()) + " z " +
                  std::to_string(pool_.RequestedThreads()) + " vlaken.");
    observer.RunStarted(width_, height_);
    observer.Progress(0);
    if (!reader_.Prepare([&] { return observer.CancelRequested(); })) return RunOutcome::Cancelled;
    channels_ = reader_.SlabChannels();
    if (channels_ == 1) tone_.FillGrey();
    Plan();
    TiffResultFile output(resultFile.string(), width_, height_);
    output_ = &output;

    pool_.ForEachThread([&](int thread) { RunBands(thread, thread == 0 ? &observer : nullptr); });
    // What the other threads finished after the calling thread ran out of bands.
    ReportFinishedStrips(observer);
    // The threads have finished, so failure_ is read without the lock. A failure outranks a
    // cancel.
    if (failure_) std::rethrow_exception(failure_);
    if (cancelled_) return RunOutcome::Cancelled;
    if (emptyPixels_) *emptyPixels_ = missing_.EmptyPixels();
    observer.Progress(100);
    output.Commit();
    return RunOutcome::Done;
  }

 private:
  void Plan() {
    const std::int64_t perPixel =
        std::int64_t(channels_) * std::int64_t(std::max<std::size_t>(frames_, 1));
    // The default budget of 2097152 samples with 100 frames of 3 channels gives 2097152 / 300 =
    // 6990 pixels a band. A series too long for the budget still gets one pixel.
    batchLimit_ = std::max<std::int64_t>(1, budget_ / perPixel);
    strips_ = PlanStrips(height_, StripHeight);
    stripPixels_.resize(strips_.size());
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
      owned = std::make_unique<ThreadSlab>(
          method_, frames_, std::size_t(largestBand_) * std::size_t(channels_) * frames_,
          std::size_t(largestBand_) * std::size_t(channels_));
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
        if (observer) ReportFinishedStrips(*observer);
        // Seeing the flag late only costs some extra work; results pass through the mutex and the
        // join, not through this load.
        if (stop_.load(std::memory_order_relaxed)) return;
        const std::size_t k = next_.fetch_add(1);
        if (k >= bands_.size()) return;
        try {
          RunBand(bands_[k], slab, thread);
        } catch (...) {
          Fail(k, std::current_exception());
          return;
        }
      }
    } catch (...) {
      // Errors thrown while reporting land here and count as band 0, so they replace the failure
      // of a later band.
      Fail(0, std::current_exception());
    }
  }

  void Fail(std::size_t band, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first band in order decides the message, whatever the threads did.
    if (!failure_ || band < failedBand_) {
      // If band 7 fails, then 3, then 5, the error of 3 is kept.
      failure_ = error;
      failedBand_ = band;
    }
    stop_.store(true);
  }

  Rgb16* StripPixels(std::size_t s) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Rgb16>& pixels = stripPixels_[s];
    // The first band to reach a strip allocates it. The pointer stays valid outside the lock,
    // since the buffer is not resized again and is swapped away only once stripDone_ is set.
    if (pixels.empty()) pixels.resize(std::size_t(strips_[s].Rows) * std::size_t(width_));
    return pixels.data();
  }

  void RunBand(const Band& band, ThreadSlab& slab, int thread) {
    const PixelBatch& b = band.Pixels;
    const std::size_t positions = std::size_t(b.Pixels()) * std::size_t(channels_);
    reader_.ReadBand(b, slab.Samples.data(), channels_, thread);
    const StripSpan& strip = strips_[band.Strip];
    Rgb16* stripPixels = StripPixels(band.Strip);
    // A band that starts 2 rows into the strip at column 100, with width 4000, starts at pixel 2 x
    // 4000 + 100 = 8100.
    Rgb16* out = stripPixels + std::size_t(b.FirstRow - strip.FirstRow) * std::size_t(width_) +
                 std::size_t(b.FirstColumn);
    if (method_ == ReduceMethod::PerPixel) {
      ReducePixels(b, slab, out);
    } else {
      std::uint16_t* reduced = slab.Reduced.data();
      slab.Reducer.Reduce(slab.Samples.data(), positions, positions, reduced);
      // Patch works on reduced and on the samples, which Reduce left unchanged, so it has to run
      // between reducing and toning.
      missing_.Patch(reader_, b, slab.Samples.data(), channels_, reduced, thread);
      std::size_t p = 0;
      for (std::int32_t r = 0; r < b.Rows; ++r) {
        Rgb16* row = out + std::size_t(r) * std::size_t(width_);
        if (channels_ == 1) {
          for (std::int32_t c = 0; c < b.Columns; ++c, ++p) row[c] = tone_.ToneGrey(reduced[p]);
        } else {
          for (std::int32_t c = 0; c < b.Columns; ++c, ++p)
            row[c] = tone_.Tone(reduced[3 * p], reduced[3 * p + 1], reduced[3 * p + 2]);
        }
      }
    }
    // fetch_sub returns the count before the subtraction, so exactly one thread sees 1 and finds
    // every band of the strip in place.
    if (bandsLeft_[band.Strip].fetch_sub(1) == 1) {
      // The rows are written before stripDone_ is set: from then on the calling thread may take
      // and free the buffer.
      output_->WriteRows(strip.FirstRow, strip.Rows, stripPixels);
      std::lock_guard<std::mutex> lock(mutex_);
      stripDone_[band.Strip] = true;
    }
  }

  // A reduction the kernels do not know, one pixel at a time.
  void ReducePixels(const PixelBatch& b, ThreadSlab& slab, Rgb16* out) {
    const int n = int(frames_);
    const std::size_t stride = std::size_t(b.Pixels()) * std::size_t(channels_);
    TChannelSamples samples{slab.Pixel.data(), slab.Pixel.data() + n, slab.Pixel.data() + 2 * n};
    std::size_t p = 0;
    for (std::int32_t r = 0; r < b.Rows; ++r) {
      for (std::int32_t c = 0; c < b.Columns; ++c, ++p) {
        const std::uint16_t* sample = slab.Samples.data() + p * std::size_t(channels_);
        // Steps from frame to frame at the same position. The arrays are refilled for every pixel
        // because ReducePixel may reorder them; a grey slab feeds its one sample to all three.
        for (int f = 0; f < n; ++f, sample += stride) {
          samples.R[f] = sample[0];
          samples.G[f] = sample[channels_ == 3 ? 1 : 0];
          samples.B[f] = sample[channels_ == 3 ? 2 : 0];
        }
        Rgb16 pixel;
        op_.ReducePixel(samples, n, pixel);
        out[std::size_t(r) * std::size_t(width_) + std::size_t(c)] =
            tone_.Tone(pixel.R, pixel.G, pixel.B);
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
        // With strips 0 and 2 done but not 1, only 0 is reported; 2 waits for a later call.
        if (!stripDone_[reported_]) return;
        // Taking the buffer lets the observer run without the lock, and its memory goes when this
        // iteration ends.
        pixels.swap(stripPixels_[reported_]);
      }
      const StripSpan& strip = strips_[reported_];
      observer.StripFinished(Display(strip, pixels));
      observer.Progress(GaugeAfterStrip(reported_, StripHeight, height_));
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
    // Keeps the high byte of each 16-bit value, in B, G, R order: 0x1234 becomes 0x12. The spans
    // returned point into pixels and display_, so they hold only until the next strip.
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
  // Declared before reader_ and missing_, whose initialisers use it; members are built in
  // declaration order.
  WorkerPool pool_;
  StripReader reader_;
  MissingSamples missing_;
  std::int64_t* emptyPixels_;
  ToneTable tone_;
  std::vector<std::uint8_t> display_;
  TiffResultFile* output_ = nullptr;
  int channels_ = 3;
  std::int64_t batchLimit_ = 1;
  std::int64_t largestBand_ = 1;
  std::vector<StripSpan> strips_;
  std::vector<Band> bands_;
  std::unique_ptr<std::atomic<int>[]> bandsLeft_;

  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<Rgb16>> stripPixels_;  // until reported; guarded by mutex_
  // vector<bool> packs its flags, so even threads setting different strips need the lock.
  std::vector<bool> stripDone_;                  // guarded by mutex_
  std::exception_ptr failure_;                   // guarded by mutex_
  std::size_t failedBand_ = 0;

  // The calling thread's own.
  std::size_t reported_ = 0;
  bool cancelled_ = false;
};

}  // namespace

RunOutcome CombineCheckedFrames(const std::vector<std::string>& frames,
                                const std::vector<TImgRec>& described, const CombineOperation& op,
                                const std::filesystem::path& resultFile, RunObserver& observer,
                                const EngineOptions& options) {
  // The first frame gives the size; at throws if described is empty.
  Combiner combiner(frames, described, op, described.at(0).Width, described.at(0).Height, options);
  return combiner.Run(observer, resultFile);
}

}  // namespace framestack
