// Normalise: flattens the background of every frame of a series.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/normalise/SmoothBackground.h"
#include "core/run/OutputBudget.h"

namespace framestack {

// Normalises frames (in list order) into normalisedFolder (created when missing).
// The reference frame is frames[frames.size() / 2]. Every frame is checked before anything
// is written, and the frames' declared sizes against budget before any is decoded. Messages
// go through ShowMessage. NormalisedFormat::Fits writes each frame as float32 FITS
// (<name>.fits) with the frame's header cards and HISTORY instead of the TIFF.
RunOutcome NormaliseRun(const std::vector<std::string>& frames,
                        const std::filesystem::path& normalisedFolder, RunObserver& observer,
                        const OutputBudget& budget = {},
                        NormalisedFormat format = NormalisedFormat::Tiff);

}  // namespace framestack
