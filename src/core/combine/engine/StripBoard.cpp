/*
 * Carries strips from the threads that fill them to the one calling thread that reports them.
 * Workers get rows from PixelsOf and ExtrasOf, fill them without the lock and then call MarkDone;
 * ReportInOrder takes the done strips in order and puts their row buffers in spare_ for later
 * ones. mutex_ guards the buffers and done flags, while the gauge, the report position and the
 * display bytes belong to the calling thread.
 */
#include "core/combine/engine/StripBoard.h"

#include "core/combine/reduce/CombineOperation.h"

namespace framestack {

StripBoard::StripBoard(std::int32_t width, std::int32_t height)
    : width_(width),
      height_(height),
      strips_(PlanStrips(height, StripHeight)),
      bandsLeft_(std::make_unique<std::atomic<int>[]>(strips_.size())),
      pixels_(strips_.size()),
      extras_(strips_.size()),
      done_(strips_.size(), false),
      display_(std::size_t(width) * StripHeight * 3) {}

Rgb16* StripBoard::PixelsOf(std::size_t s) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Rgb16>& pixels = pixels_[s];
  if (pixels.empty()) {
    // A strip shown already lends its rows: fresh ones would cost a page fault each, and
    // the threads' faults queue on one lock of the process.
    if (!spare_.empty()) {
      pixels.swap(spare_.back());
      spare_.pop_back();
    }
    // A lent buffer keeps its old pixels, since resize clears just what it adds, so the bands must
    // write the whole strip.
    pixels.resize(std::size_t(strips_[s].Rows) * std::size_t(width_));
  }
  return pixels.data();
}

StripExtras& StripBoard::ExtrasOf(std::size_t s, bool linear, bool rejected, int channels) {
  std::lock_guard<std::mutex> lock(mutex_);
  StripExtras& extras = extras_[s];
  const std::size_t count = std::size_t(strips_[s].Rows) * std::size_t(width_) * channels;
  if (linear && extras.Linear.empty()) extras.Linear.resize(count);
  if (rejected && extras.Rejected.empty()) extras.Rejected.resize(count);
  return extras;
}

StripExtras StripBoard::TakeExtras(std::size_t s) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The move leaves the board's vectors empty, so references from ExtrasOf must no longer be in
  // use for this strip.
  return std::move(extras_[s]);
}

void StripBoard::ReleasePixels(std::size_t s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!pixels_[s].empty()) spare_.push_back(std::move(pixels_[s]));
  pixels_[s] = {};
}

void StripBoard::MarkDone(std::size_t s) {
  std::lock_guard<std::mutex> lock(mutex_);
  done_[s] = true;
}

void StripBoard::BeginPass(Gauge gauge) {
  // Set without the lock, so no report may be running; cancelled_ is kept, and a cancelled run
  // stays cancelled in the next pass.
  gauge_ = gauge;
  reported_ = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  done_.assign(strips_.size(), false);
}

int StripBoard::GaugeAfter(std::size_t strip) const {
  // The halves round down: a gauge of 61 gives 30 in the first half and 80 in the second.
  const int gauge = GaugeAfterStrip(strip, StripHeight, height_);
  switch (gauge_) {
    case Gauge::FirstHalf:
      return gauge / 2;
    case Gauge::SecondHalf:
      return 50 + gauge / 2;
    case Gauge::Whole:
      break;
  }
  return gauge;
}

void StripBoard::ReportInOrder(RunObserver& observer, bool showStrips, ClaimedItems& claims) {
  // Strips nobody looks at are not shown, but their rows are lent all the same.
  const bool show = showStrips && observer.WantsStrips();
  for (;;) {
    if (cancelled_ || reported_ >= strips_.size()) return;
    std::vector<Rgb16> pixels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A strip finished early waits here for those before it, which keeps the report in order.
      if (!done_[reported_]) return;
      // Swapped out under the lock so that the observer is called without it and the workers are
      // not held up.
      if (showStrips) pixels.swap(pixels_[reported_]);
    }
    if (showStrips) {
      if (show) observer.StripFinished(Display(strips_[reported_], pixels));
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pixels.empty()) spare_.push_back(std::move(pixels));
    }
    observer.Progress(GaugeAfter(reported_));
    ++reported_;
    if (observer.CancelRequested()) {
      cancelled_ = true;
      claims.Stop();
      return;
    }
  }
}

ResultStrip StripBoard::Display(const StripSpan& strip, const std::vector<Rgb16>& pixels) {
  const std::size_t count = std::size_t(strip.Rows) * std::size_t(width_);
  for (std::size_t k = 0; k < count; ++k) {
    // The high byte serves as the 8-bit value: 32768 becomes 128. The returned spans point into
    // display_ and pixels, so they hold only until the next strip.
    display_[3 * k] = std::uint8_t(pixels[k].R >> 8);
    display_[3 * k + 1] = std::uint8_t(pixels[k].G >> 8);
    display_[3 * k + 2] = std::uint8_t(pixels[k].B >> 8);
  }
  return {strip.FirstRow, strip.Rows, width_, std::span<const Rgb16>(pixels.data(), count),
          std::span<const std::uint8_t>(display_.data(), count * 3)};
}

}  // namespace framestack
