// A combine's calibration on the run's worker thread, before the combine: the frame groups
// handed to the core as the command line's calibration options are (each group of frames
// made into a master, or the master kept from an earlier run of the same frames taken), the
// lights calibrated into the run's private folder, and the frames replaced by the calibrated
// ones.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/run/CalibrateRun.h"
#include "core/run/OutputPaths.h"
#include "gui/options/FrameGroups.h"
#include "gui/options/RunChoices.h"

namespace framestack::gui {

// The calibration options of the command line that the groups stand for: a group of one
// file names its master (as --dark FILE), a group of more its frames (as --darks @LIST).
// Dark flats are left out unless the flats are frames. masterCache: where made masters are
// kept (empty: in the run's folder only).
CalibrateRunOptions CalibrationOptionsFor(const TCalibrationChoice& choice,
                                          const std::filesystem::path& masterCache);

// Done with frames replaced, or why the run cannot go on (its messages already shown). The
// outputs are checked against the lights and the groups' files first; cache is the run's
// private folder; made masters are kept in choice.MasterCache; masters (when set) tells how
// each master came to be; started (when set) is called once the checks have passed and the
// first master is made or the lights are calibrated. held (when given): the combine may
// calibrate each light as it reads it; where it can, the masters are held there and frames
// stay the lights.
RunOutcome CalibrateForRun(const TCalibrationChoice& choice, std::vector<std::string>& frames,
                           const std::vector<PlannedOutput>& outputs,
                           const std::filesystem::path& cache, int threads, RunObserver& observer,
                           std::vector<MasterNote>* masters = nullptr,
                           const std::function<void()>& started = {},
                           std::shared_ptr<const HeldCalibration>* held = nullptr);

}  // namespace framestack::gui
