// The strips of a run's result between their bands and the observer: each strip's toned
// rows until they are reported, its linear values and rejection counts until they are
// written, the bands it still waits for, and the one ordered report of finished strips.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/base/Rgb16.h"
#include "core/base/RunObserver.h"
#include "core/combine/engine/ClaimedItems.h"
#include "core/combine/read/StripPlan.h"

namespace framestack {

// A strip's linear values and rejection counts, until its last band is done.
struct StripExtras {
  std::vector<float> Linear;
  std::vector<std::uint16_t> Rejected;
};

// Copies a band's values (positions in band order, channels a pixel) to their place in the
// rows of strip (width pixels a row).
template <typename T>
void PlaceBand(const PixelBatch& b, const StripSpan& strip, std::int32_t width, int channels,
               const T* band, T* stripValues) {
  const std::size_t rowLength = std::size_t(b.Columns) * std::size_t(channels);
  for (std::int32_t r = 0; r < b.Rows; ++r) {
    const std::size_t at = (std::size_t(b.FirstRow - strip.FirstRow + r) * std::size_t(width) +
                            std::size_t(b.FirstColumn)) *
                           std::size_t(channels);
    std::copy(band + std::size_t(r) * rowLength, band + std::size_t(r + 1) * rowLength,
              stripValues + at);
  }
}

class StripBoard {
 public:
  // How the gauge follows the strips: the whole run, or the first or second half of it
  // (the reduction and the tone pass of the band from the image).
  enum class Gauge { Whole, FirstHalf, SecondHalf };

  StripBoard(std::int32_t width, std::int32_t height);

  const std::vector<StripSpan>& Strips() const { return strips_; }
  // Strip s is done when bands of its bands are.
  void ExpectBands(std::size_t s, int bands) { bandsLeft_[s].store(bands); }
  // One band of strip s is done; true for its last.
  bool BandDone(std::size_t s) { return bandsLeft_[s].fetch_sub(1) == 1; }

  // Strip s's toned rows (made on first use; a reported strip's rows are lent to it).
  Rgb16* PixelsOf(std::size_t s);
  // Strip s's extras, channels values a pixel, the parts asked for made on first use.
  StripExtras& ExtrasOf(std::size_t s, bool linear, bool rejected, int channels);
  StripExtras TakeExtras(std::size_t s);
  // Strip s may be reported.
  void MarkDone(std::size_t s);
  // Strip s's toned rows go to the next strip at once: nobody will be shown them.
  void ReleasePixels(std::size_t s);

  // A new pass over the strips: none done, the report from the first again.
  void BeginPass(Gauge gauge);

  // On the calling thread: tells observer of every strip done in order since the last call
  // (StripFinished when showStrips, then Progress), polls cancel after each, and stops
  // claims when it is asked for.
  void ReportInOrder(RunObserver& observer, bool showStrips, ClaimedItems& claims);
  bool Cancelled() const { return cancelled_; }

 private:
  ResultStrip Display(const StripSpan& strip, const std::vector<Rgb16>& pixels);
  int GaugeAfter(std::size_t strip) const;

  std::int32_t width_;
  std::int32_t height_;
  std::vector<StripSpan> strips_;
  std::unique_ptr<std::atomic<int>[]> bandsLeft_;
  std::mutex mutex_;
  std::vector<std::vector<Rgb16>> pixels_;  // until reported; guarded by mutex_
  std::vector<std::vector<Rgb16>> spare_;   // reported, for the next strips; guarded too
  std::vector<StripExtras> extras_;         // until written; guarded by mutex_
  std::vector<bool> done_;                  // guarded by mutex_

  // The calling thread's own.
  Gauge gauge_ = Gauge::Whole;
  std::size_t reported_ = 0;
  bool cancelled_ = false;
  std::vector<std::uint8_t> display_;
};

}  // namespace framestack
