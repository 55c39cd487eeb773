// Normalise: flattens the background of every frame of a series, using block medians of a
// reference frame widened to a smooth map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"

namespace framestack {

constexpr int kBackgroundLevel = 3500;
constexpr int kBlockRows = 10;
constexpr int kBlockColumns = 10;

// Normalises frames (in list order) into normalisedFolder (created when missing).
// The reference frame is frames[frames.size() / 2]. Every frame is checked before anything
// is written. Messages go through ShowMessage.
RunOutcome NormaliseRun(const std::vector<std::string>& frames,
                        const std::filesystem::path& normalisedFolder, RunObserver& observer);

// Name of a frame's normalised file: its own name without the folder when it ends in .tif,
// .tiff or .act (any case), else that name with ".tif" appended, so that the TIFF content
// can be loaded again.
std::string NormalisedFileName(const std::string& frame);

// The median of n samples given as a count per sample value (65536 entries): the same value
// ArrayMedian gives (for even n the two middle samples' mean, halves to even), in time
// proportional to n whatever the samples. Selection in place takes time proportional to n
// squared on blocks of many equal samples, which flat skies and 8-bit frames are.
std::uint16_t CountedMedian(const std::vector<std::uint32_t>& counts, std::size_t n);

// Map entry (row or column) for pixel coordinate `at` of an output `extent` pixels long: the
// map is scaled to the frame, so each block's top-left pixel meets the block's median.
inline int MapIndex(int at, int extent) {
  return static_cast<int>(static_cast<long long>(at) * 3600 / extent);
}

}  // namespace framestack
