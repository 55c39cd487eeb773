#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/RunObserver.h"

namespace framestack {

constexpr int kBackgroundLevel = 3500;

// Normalises frames (in list order) into normalisedFolder (created when missing).
// Messages go through ShowMessage.
RunOutcome NormaliseRun(const std::vector<std::string>& frames,
                        const std::filesystem::path& normalisedFolder, RunObserver& observer);

}  // namespace framestack
