// --bias, --dark, --flat, --dark-flat, --dark-scale and --cosmetic on a combine: the lights
// calibrated once into the run's private cache, which the combine then reads instead of them.
// Each master may be given as a file, or as a folder or @LIST of frames to combine into one
// on the way (kept in the same cache).
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/base/TempFiles.h"
#include "core/run/CalibrateRun.h"
#include "core/run/OutputPaths.h"

namespace framestack::cli {

struct CalibrationArguments {
  std::string bias, dark, flat, darkFlat;
  std::string darkScale = "none";
  bool cosmetic = false;
  bool Any() const { return !bias.empty() || !dark.empty() || !flat.empty(); }
};

void AddCalibrationOptions(CLI::App& command, CalibrationArguments& args);

// The masters (or their frames), the dark scaling and --cosmetic into options; the exit
// status of a usage error or of a folder or list that cannot be read, with its message shown.
std::optional<int> ApplyCalibrationArguments(const CalibrationArguments& args,
                                             CalibrateRunOptions& options);

// With no calibration asked, nothing. Otherwise checks outputs (the combine's, against the
// lights) first, then calibrates frames into cache (made here) and replaces frames by the
// calibrated ones; returns the exit status when the run cannot go on. held (when given): the
// combine may calibrate each light as it reads it; if it can (CalibrateForCombineRun), the
// masters are held there and frames stay the lights.
std::optional<int> CalibrateForCombine(const CalibrationArguments& args,
                                       std::vector<std::string>& frames,
                                       const std::vector<PlannedOutput>& outputs,
                                       std::unique_ptr<RunTempFolder>& cache, int threads,
                                       RunObserver& observer,
                                       std::shared_ptr<const HeldCalibration>* held = nullptr);

}  // namespace framestack::cli
