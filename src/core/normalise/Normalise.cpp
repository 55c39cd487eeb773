// To be written.
#include "core/normalise/Normalise.h"

namespace framestack {
RunOutcome NormaliseRun(const std::vector<std::string>&, const std::filesystem::path&,
                        RunObserver&) {
  return RunOutcome::Failed;
}
}  // namespace framestack
