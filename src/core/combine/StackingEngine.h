// The strip loop of a combine run over frames that have passed the checks: read every
// frame's rows of a batch, reduce each pixel in parallel, tone it, show the strip, report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/RunObserver.h"
#include "core/combine/StackingRun.h"
#include "core/image/MyGlobal.h"

namespace framestack {

// Samples of all frames' slabs of one batch together: 4 MiB whatever the number of frames,
// so the run's memory does not grow with the series.
constexpr std::int64_t DefaultSlabSampleBudget = 2 * 1024 * 1024;

struct EngineOptions {
  int Threads = 1;
  std::int64_t SlabSampleBudget = DefaultSlabSampleBudget;
};

// Runs the strips and writes resultFile: RunStarted, Progress(0), the strips, Progress(100),
// SaveImageToTIFF. described is what CheckSeries gave for frames. Returns Done or Cancelled;
// throws (IoError, std::bad_alloc) on failure, with nothing written.
RunOutcome CombineCheckedFrames(const std::vector<std::string>& frames,
                                const std::vector<TImgRec>& described, const CombineOperation& op,
                                const std::filesystem::path& resultFile, RunObserver& observer,
                                const EngineOptions& options);

}  // namespace framestack
