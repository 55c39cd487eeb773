// What a run tells its front end, and how it learns of a cancel request.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/Rgb16.h"

namespace framestack {

enum class RunOutcome {
  Done,       // the result was written
  Refused,    // too few frames, or a frame failed the checks before the run; nothing written
  Cancelled,  // cancel requested; nothing written by a combine, frames so far by Normalise
  Failed,     // an error during the run; its message was shown; no partial file left
};

// A finished strip of the result: rows FirstRow .. FirstRow + Rows - 1, Width pixels each.
// Pixels are the result samples; DisplayRGB their 8-bit view, as the result window draws it
// and the preview stores it (high byte of each sample, red first, 3 bytes a pixel, no row
// padding).
struct ResultStrip {
  std::int32_t FirstRow = 0;
  std::int32_t Rows = 0;
  std::int32_t Width = 0;
  std::span<const Rgb16> Pixels;
  std::span<const std::uint8_t> DisplayRGB;
};

class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // The result's size is known (combine: after the size-giving frame; Normalise: output size).
  virtual void RunStarted(std::int32_t /*width*/, std::int32_t /*height*/) {}
  // Gauge value 0..100.
  virtual void Progress(int /*percent*/) {}
  // An aligning combine: done of total frames aligned, before the strips. Called on worker
  // threads, one call at a time; CancelRequested is then asked on them too.
  virtual void AlignmentProgress(int /*done*/, int /*total*/) {}
  // A combine run finished a strip.
  virtual void StripFinished(const ResultStrip& /*strip*/) {}
  // false: StripFinished does nothing with the strips, which a run then need not show.
  virtual bool WantsStrips() const { return true; }
  // Polled after every strip (combine) or frame (Normalise).
  virtual bool CancelRequested() { return false; }
};

}  // namespace framestack
