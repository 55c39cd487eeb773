// The combine run shared by Average, Median, Sigma Clipping and Sigma Median Clipping.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/prepare/PreparedFrames.h"
#include "core/align/Align.h"
#include "core/align/FrameSelection.h"
#include "core/base/RunObserver.h"
#include "core/combine/engine/StackingEngine.h"
#include "core/combine/engine/TunedRejection.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/io/frame/MyGlobal.h"
#include "core/run/OutputPaths.h"
#include "core/stats/AutoBand.h"
#include "core/stats/ToneTable.h"

namespace framestack {

struct StackingOptions {
  int Threads = 0;  // 0: all processors
  // How frames of one-shot-colour cameras are debayered as they are loaded.
  PrepareOptions Prepare;
  // Files the caller writes after the run (e.g. a preview), checked with the result.
  std::vector<PlannedOutput> ExtraOutputs;
  // The brightness band and gamma of the tone step; the defaults are BandLow, BandHigh and
  // StretchGamma.
  ToneBand Band{BandLow, BandHigh, StretchGamma};

  // Aligning the frames onto a reference frame before they are combined. The result then
  // has the reference frame's size and grid; frames that cannot be aligned are named with
  // the reason and left out, and a pixel outside a frame's footprint gets no sample from it.
  struct AlignmentOptions {
    bool Enabled = false;
    AlignOptions Align;  // Align.Reference gives the reference frame (and the result's size)
    std::filesystem::path TransformsFile;  // every frame's transform as JSON; empty: none
    bool Verbose = false;                  // every frame's transform as a message
    bool Strict = false;                   // refuse when any frame cannot be aligned
    // A frame that passed the checks before the run but cannot be read during it (truncated,
    // removed, unreadable) fails the run with its name; with this set it is named, counted
    // and left out instead.
    bool SkipBadFrames = false;
    // Frames read in place that the transform barely turns are resampled band by band as the
    // combine reads them from their own files; false: every frame resampled into the cache.
    bool ResampleAsRead = true;
    // Replaces the free space of the temporary folder (for tests).
    std::function<std::uint64_t(const std::filesystem::path&)> FreeSpace;
    // When set, hears every frame's alignment (list order) once the phase is over.
    std::function<void(const std::vector<FrameAlignment>&)> Aligned;
  } Alignment;
  // FromImage: the stretch from the combined image (kRobustStretchRule) with its median shown
  // at StretchTarget; Band.Gamma as given, kept for the report.
  // Custom: Band as given, refused when BandProblem or GammaProblem says so.
  BandMode Mode = BandMode::Documented;
  double StretchTarget = 0.25;
  // How the front end names the band from the image, in the notice after a flat result.
  std::string FlatHint = "--band auto";
  // Also written when not empty, checked with the result before the run: the combined
  // image before the tone step (32-bit float FITS), and for the two clipping methods the
  // samples rejected per pixel and channel (16-bit FITS).
  std::filesystem::path LinearFile;
  std::filesystem::path RejectionMapFile;
  // The linear result kept in memory too, in the summary's Linear (for a front end that
  // re-tones it), whether or not a linear file is written.
  bool HoldLinear = false;
  // Physical: the values the files mean, combined in float32; the toned result then takes
  // its band from the image.
  SampleDomain Values = SampleDomain::Documented;
  // Kappa, passes, frame scaling, weights, low and high maps (physical values only); unset:
  // the operation's documented rule.
  std::optional<TunedRejection> Tuning;
  // --select: the frames are measured before the run and those the selection leaves out are
  // named and not combined (a left-out reference hands its part to the first frame kept).
  std::optional<FrameSelection> Selection;
  // Files combined in place of the frames the user gave (calibrated copies in a private
  // folder): each copy's path to the frame's own, which the FITS extras' HISTORY and the
  // alignment's messages name.
  std::map<std::string, std::string> ShownNames;
  // Masters every frame is calibrated by as its rows are read (CalibrateForCombineRun), or,
  // with alignment, as the alignment loads it.
  std::shared_ptr<const HeldCalibration> Calibration;
  // Whether a run of these options may calibrate so: it measures no whole frame first.
  bool MayCalibrateOnRead() const;
};

// The name a file of the run goes by: the frame it was made from, or its own.
const std::string& ShownName(const StackingOptions& options, const std::string& file);

// Combines frames (in list order; the first gives the size) into
// resultsFolder / op.ResultFileName. Messages go through ShowMessage.
RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options = {});
// The same, and what the run found when it is Done.
RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options, StackingSummary& summary);

}  // namespace framestack
