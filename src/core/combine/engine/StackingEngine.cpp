/*
 * Hands a checked series to the run that matches options.Values: PhysicalCombineRun for physical
 * values, CombineRun otherwise, the run object living just for the call.
 */
#include "core/combine/engine/StackingEngine.h"

#include "core/combine/engine/CombineRun.h"
#include "core/combine/engine/PhysicalCombineRun.h"

namespace framestack {

RunOutcome CombineCheckedFrames(const std::vector<std::string>& frames,
                                const std::vector<TImgRec>& described, const CombineOperation& op,
                                const std::filesystem::path& resultFile, RunObserver& observer,
                                const EngineOptions& options) {
  if (options.Values == SampleDomain::Physical) {
    // The first frame's size is taken for the whole series, and at() throws std::out_of_range when
    // described is empty.
    PhysicalCombineRun run(frames, described, op, described.at(0).Width, described.at(0).Height,
                           options);
    return run.Run(observer, resultFile, options.Summary);
  }
  CombineRun run(frames, described, op, described.at(0).Width, described.at(0).Height, options);
  return run.Run(observer, resultFile, options.Summary);
}

}  // namespace framestack
