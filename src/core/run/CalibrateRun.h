// The calibrate run: every light frame less the master bias and dark, divided by the master
// flat, its hot and cold pixels replaced when asked, written as float32 FITS into a folder
// with its header and a HISTORY of what was done. Mosaic frames are calibrated as mosaics.
// Every output is checked before a pixel is read and appears only when the whole run
// succeeds: a refused, failed or cancelled run keeps the older files and leaves nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/prepare/Calibration.h"

namespace framestack {

struct CalibrateRunOptions {
  std::filesystem::path Folder = "calibrated";  // made when missing
  std::filesystem::path Bias, Dark, Flat;       // empty: not used
  DarkScaling Scaling = DarkScaling::None;
  bool Cosmetic = false;                  // hot pixels of the dark, cold ones of the flat
  std::filesystem::path BadPixelMap;      // with Cosmetic: written as float32 FITS, 1 where bad
  int Threads = 0;                        // 0: all processors
  std::uint64_t* BadPixels = nullptr;     // when set: how many pixels Cosmetic replaced
};

// The calibrated frame's file name: the light's stem + ".fits".
std::filesystem::path CalibratedFrameName(const std::string& light);

RunOutcome CalibrateRun(const std::vector<std::string>& lights, const CalibrateRunOptions& options,
                        RunObserver& observer);

// The preparation step of a combine with calibration: the lights calibrated as above into
// cache (the run's private folder, never the user's), one float32 FITS each, their paths in
// cached in list order, for the combine to read instead of the lights. Folder and BadPixelMap
// are not used.
RunOutcome CalibrateIntoCache(const std::vector<std::string>& lights,
                              const CalibrateRunOptions& options, const std::filesystem::path& cache,
                              std::vector<std::string>& cached, RunObserver& observer);

}  // namespace framestack
