// A combine's calibration on the run's worker thread, before the combine: the masters of the
// groups given as folders made, the lights calibrated into the run's private folder, and the
// frames replaced by the calibrated ones, as the command line's calibration options do.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/prepare/Calibration.h"
#include "core/run/OutputPaths.h"
#include "gui/options/RunChoices.h"

namespace framestack::gui {

// The frames of a folder a group names, in natural order (only files the loader takes).
std::vector<std::string> GroupFrames(const QString& folder);

// Done with frames replaced, or why the run cannot go on (its messages already shown). The
// outputs are checked against the lights first; cache is the run's private folder. held (when
// given): the combine may calibrate each light as it reads it; where it can
// (CalibrateForCombineRun), the masters are held there and frames stay the lights.
RunOutcome CalibrateForRun(const TCalibrationChoice& choice, std::vector<std::string>& frames,
                           const std::vector<PlannedOutput>& outputs,
                           const std::filesystem::path& cache, int threads, RunObserver& observer,
                           std::shared_ptr<const HeldCalibration>* held = nullptr);

}  // namespace framestack::gui
