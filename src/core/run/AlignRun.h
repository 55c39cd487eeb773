// The align run: registers a series on its stars or on a solar disk and writes every aligned
// frame, resampled onto the reference frame's grid, as a 16-bit TIFF (or FITS) into a folder,
// with the transforms as JSON when asked. Every output is checked before a pixel is read and
// appears only when the whole run succeeds: a refused, failed or cancelled run keeps the older
// files and leaves nothing of its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/run/StackingRun.h"

namespace framestack {

enum class AlignedFormat { Tiff, Fits };

struct AlignRunOptions {
  // Align.Reference (from 0) gives the grid; TransformsFile, Verbose, Strict and
  // SkipBadFrames as for an aligning combine. FreeSpace and Aligned are not used.
  StackingOptions::AlignmentOptions Alignment;
  std::filesystem::path Folder = "aligned";  // made when missing
  AlignedFormat Format = AlignedFormat::Tiff;
  int Threads = 0;  // 0: all processors
  // Physical: each frame's physical values resampled in float and written as 32-bit float
  // FITS (whatever Format says), NaN off the frame.
  SampleDomain Values = SampleDomain::Documented;
};

// The aligned frame's file name for a frame: frame_001.tif -> frame_001.tif (the normalised
// name), or the frame's stem + ".fits".
std::filesystem::path AlignedFrameName(const std::string& frame, AlignedFormat format);

// Done when every frame that could be aligned was written (at least two, the reference among
// them; a frame that could not be aligned is named with its reason and left out, or the run
// refused with Strict). Messages go through ShowMessage; progress and cancel through observer.
RunOutcome AlignRun(const std::vector<std::string>& frames, const AlignRunOptions& options,
                    RunObserver& observer);

}  // namespace framestack
