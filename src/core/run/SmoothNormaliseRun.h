// Normalise with the smooth background model (normalise --background smooth).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/run/OutputBudget.h"
#include "core/normalise/SmoothBackground.h"

namespace framestack {

// Normalises frames (in list order, at least two) into folder, every frame checked first.
// FITS: float32 values (sample - model + kBackgroundLevel, in the loaded 16-bit units, not
// rounded or clamped), two axes for a grey frame, three planes otherwise, the frame's own
// header cards (a FITS frame's) copied with HISTORY cards that say what was done.
RunOutcome SmoothNormaliseRun(const std::vector<std::string>& frames,
                              const std::filesystem::path& folder, RunObserver& observer,
                              NormalisedFormat format, const OutputBudget& budget = {});

}  // namespace framestack
