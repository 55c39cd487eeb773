// The band loop of a combine run over frames that have passed the checks. One fork-join per
// run: each thread claims bands of rows in turn, reads those rows of every frame, reduces,
// tones and stores them, and writes each strip to the result file once all its bands are
// done. The calling thread also tells the observer of finished strips, in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/prepare/Calibration.h"
#include "core/prepare/PreparedFrames.h"
#include "core/base/RunObserver.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/io/frame/MyGlobal.h"
#include "core/stats/AutoBand.h"
#include "core/stats/ToneTable.h"
#include "core/write/FITSWriter.h"

namespace framestack {

// Samples of all frames' rows of one band, per thread: 2 MiB whatever the number of frames,
// so the run's memory does not grow with the series.
constexpr std::int64_t DefaultSlabSampleBudget = 1024 * 1024;

class AlignedFrameCache;

// The combined image before the tone step, kept in memory for a front end that shows it again
// (the desktop's result window): Width x Height pixels of Channels values each, interleaved,
// top row first; the values a linear file holds.
struct HeldLinearResult {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t Channels = 0;
  std::vector<float> Values;
};

// What a run may give besides the tone-mapped result.
struct EngineResults {
  // FromImage: the stretch from the combined image's statistics (kRobustStretchRule), which
  // shows its median at StretchTarget; Band.Gamma is kept for the report.
  BandMode Mode = BandMode::Documented;
  double StretchTarget = 0.25;
  // Tell (ShowMessage) after the result is written when the band left the picture flat;
  // FlatHint names the band from the image in the front end's words.
  bool NoticeFlatResult = true;
  std::string FlatHint = "--band auto";
  std::filesystem::path LinearFile;        // empty: not written
  bool HoldLinear = false;                 // the linear result also into the summary
  std::filesystem::path RejectionMapFile;  // empty: not written; clipping methods only
  ResultFitsHeader Header;                 // of both FITS files
};

struct TunedRejection;

// What a finished run found, for the front end's report.
struct StackingSummary {
  ToneBand Band;                      // the band the tone step used (from the image, when asked)
  FlatCheck Flat;                     // how much of the picture the band pinned to its edges
  std::uint64_t RejectedSamples = 0;  // with a rejection map: samples removed or replaced
  std::uint64_t Samples = 0;          // pixels x channels x frames
  std::vector<std::string> Estimates;  // a tuned rejection's frame estimates, one a line
  double EstimateSeconds = 0;          // the time they took (for bench/)
  HeldLinearResult Linear;             // with HoldLinear; empty otherwise
};

// Which values a run combines: the documented 16-bit samples, or the physical values the
// files mean, in float32 (the linear result in those units; the toned TIFF from the image).
enum class SampleDomain { Documented, Physical };

struct EngineOptions {
  int Threads = 1;
  SampleDomain Values = SampleDomain::Documented;
  PrepareOptions Prepare;  // how mosaic frames are turned into colour as they are decoded
  std::int64_t SlabSampleBudget = DefaultSlabSampleBudget;
  ToneBand Band;
  // Aligned frames to combine instead of the files (frames then names them) and where the
  // pixels without any sample are counted.
  const AlignedFrameCache* Aligned = nullptr;
  std::int64_t* EmptyPixels = nullptr;
  EngineResults Results;
  StackingSummary* Summary = nullptr;  // filled when the run is done
  // Kappa, passes, scaling, weights (physical runs only); null: the operation's own rule.
  const TunedRejection* Tuned = nullptr;
  // Masters every frame is calibrated by as it is read (physical runs without alignment only).
  std::shared_ptr<const HeldCalibration> Calibration;
  // For tests: worker threads that can be created (negative: as many as asked).
  int CreatableWorkers = -1;
};

// Runs the strips and writes resultFile: RunStarted, Progress(0), the strips, Progress(100),
// the result renamed into place. described is what CheckSeries gave for frames. Returns Done
// or Cancelled; throws (IoError, std::bad_alloc) on failure, with nothing left behind.
RunOutcome CombineCheckedFrames(const std::vector<std::string>& frames,
                                const std::vector<TImgRec>& described, const CombineOperation& op,
                                const std::filesystem::path& resultFile, RunObserver& observer,
                                const EngineOptions& options);

}  // namespace framestack
