// The calibrate run: every light frame less the master bias and dark, divided by the master
// flat, its hot and cold pixels replaced when asked, written as float32 FITS into a folder
// with its header and a HISTORY of what was done. Mosaic frames are calibrated as mosaics.
// Every output is checked before a pixel is read and appears only when the whole run
// succeeds: a refused, failed or cancelled run keeps the older files and leaves nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/prepare/Calibration.h"
#include "core/run/MasterCache.h"
#include "core/run/OutputPaths.h"

namespace framestack {

struct CalibrateRunOptions {
  std::filesystem::path Folder = "calibrated";  // made when missing
  std::filesystem::path Bias, Dark, Flat;       // empty: not used
  // Frames combined into a master first, in the run's own folder (never the user's), for a
  // master not given as a file; as the master command makes them: the dark less the bias,
  // the flat less its dark flat (else the bias) and normalised. DarkFlat is used for the flat
  // only, so it needs FlatFrames.
  std::vector<std::string> BiasFrames, DarkFrames, FlatFrames, DarkFlatFrames;
  std::filesystem::path DarkFlat;               // a master dark flat for FlatFrames
  DarkScaling Scaling = DarkScaling::None;
  bool Cosmetic = false;                  // hot pixels of the dark, cold ones of the flat
  std::filesystem::path BadPixelMap;      // with Cosmetic: written as float32 FITS, 1 where bad
  int Threads = 0;                        // 0: all processors
  std::uint64_t* BadPixels = nullptr;     // when set: how many pixels Cosmetic replaced
  // When set, masters made from frames are kept in this folder and used again while their
  // frames stay the same (CachedMasterRun).
  std::filesystem::path MasterCache;
  std::vector<MasterNote>* Masters = nullptr;  // when set: how each master came to be
};

// What --bias, --dark, --flat or --dark-flat names: a master file, or frames to combine into
// one, given as a folder (its files, not hidden ones, by name) or as "@LIST" (a text file
// naming one frame a line; relative names are taken from the list's folder; empty lines and
// lines starting with '#' are skipped).
struct CalibrationSource {
  std::filesystem::path Master;
  std::vector<std::string> Frames;
};
// Nothing, with the message shown, when the folder or list cannot be read or names no frame.
std::optional<CalibrationSource> CalibrationSourceOf(const std::string& text);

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

// A combine's calibration: its outputs checked against the lights, the frames of the masters
// made on the way and the masters given, before any light is read; then the lights calibrated
// into cache as CalibrateIntoCache does, and frames replaced by the calibrated ones. held
// (when given): the combine may calibrate each light as it reads it; where it can
// (CalibrateForCombineRun), the masters are held there and frames stay the lights.
RunOutcome CalibrateForCombine(std::vector<std::string>& frames, const CalibrateRunOptions& options,
                               const std::vector<PlannedOutput>& outputs,
                               const std::filesystem::path& cache, RunObserver& observer,
                               std::shared_ptr<const HeldCalibration>* held = nullptr);

// The same for a combine that can calibrate each light as its rows are read, or as its
// alignment loads it (no measuring of whole frames before): when every light is a FITS frame
// and neither Cosmetic nor Auto scaling needs a whole light, the masters (built into cache when given as frames) are checked
// and loaded as above into held and no light is read; otherwise held is left empty and the
// lights are calibrated into cache as CalibrateIntoCache does.
RunOutcome CalibrateForCombineRun(const std::vector<std::string>& lights,
                                  const CalibrateRunOptions& options,
                                  const std::filesystem::path& cache,
                                  std::vector<std::string>& cached,
                                  std::shared_ptr<HeldCalibration>& held, RunObserver& observer);

}  // namespace framestack
