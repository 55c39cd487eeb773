// To be written.
#include "core/combine/StackingRun.h"

namespace framestack {
namespace {
void NoReduction(TChannelSamples&, int, Rgb16&) {}
const CombineOperation kStub{"", "", 2, "", NoReduction, ""};
}  // namespace
const CombineOperation& AverageOperation() { return kStub; }
const CombineOperation& MedianOperation() { return kStub; }
const CombineOperation& SigmaClippingOperation() { return kStub; }
const CombineOperation& SigmaMedianClippingOperation() { return kStub; }
RunOutcome StackingRun(const std::vector<std::string>&, const CombineOperation&,
                       const std::filesystem::path&, RunObserver&, const StackingOptions&) {
  return RunOutcome::Failed;
}
}  // namespace framestack
