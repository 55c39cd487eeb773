#include "cli/CalibrationOptions.h"

#include "cli/Terminal.h"
#include "core/io/IOGraphics.h"
#include "core/run/CalibrateRun.h"

namespace framestack::cli {

void AddCalibrationOptions(CLI::App& command, CalibrationArguments& args) {
  command.add_option("--bias", args.bias, "Master bias taken away from every light");
  command.add_option("--dark", args.dark, "Master dark taken away from every light");
  command.add_option("--flat", args.flat, "Master flat every light is divided by");
  command.add_option("--dark-scale", args.darkScale, "How the dark is scaled: none, exposure or auto")
      ->check(CLI::IsMember({"auto", "exposure", "none"}))
      ->default_str("none");
  command.add_flag("--cosmetic", args.cosmetic,
                   "Replace hot pixels of the dark and cold pixels of the flat");
}

std::optional<int> CalibrateForCombine(const CalibrationArguments& args,
                                       std::vector<std::string>& frames,
                                       const std::vector<PlannedOutput>& outputs,
                                       std::unique_ptr<RunTempFolder>& cache, int threads,
                                       RunObserver& observer) {
  if (!args.Any()) {
    if (args.cosmetic || args.darkScale != "none") {
      PrintMessage("--cosmetic and --dark-scale work with --bias, --dark or --flat.");
      return 2;
    }
    return std::nullopt;
  }
  // The combine's outputs against the lights themselves, before any light is calibrated.
  {
    OutputPlan plan;
    for (const PlannedOutput& output : outputs) plan.Add(output.Path, output.Role);
    std::vector<TImgRec> described(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) DescribeImage(frames[i], described[i], false);
    const OutputPlan::Verdict verdict = plan.Check(frames, described);
    if (verdict != OutputPlan::Verdict::Passed) return 1;
  }
  CalibrateRunOptions options;
  options.Bias = args.bias;
  options.Dark = args.dark;
  options.Flat = args.flat;
  options.Scaling = args.darkScale == "auto"       ? DarkScaling::Auto
                    : args.darkScale == "exposure" ? DarkScaling::Exposure
                                                   : DarkScaling::None;
  options.Cosmetic = args.cosmetic;
  options.Threads = threads;
  cache = std::make_unique<RunTempFolder>();
  std::vector<std::string> calibrated;
  switch (CalibrateIntoCache(frames, options, cache->Path(), calibrated, observer)) {
    case RunOutcome::Done:
      frames = calibrated;
      return std::nullopt;
    case RunOutcome::Cancelled:
      return InterruptGuard::CancelledStatus();
    case RunOutcome::Refused:
    case RunOutcome::Failed:
      break;
  }
  return 1;
}

}  // namespace framestack::cli
