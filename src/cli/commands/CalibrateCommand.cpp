// calibrate: every light frame less the master bias and dark and divided by the master flat,
// written as float32 FITS into DIR. The run is the core's (CalibrateRun); this file parses.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/CalibrationOptions.h"
#include "cli/Terminal.h"
#include "cli/commands/Commands.h"
#include "core/base/Catalogue.h"
#include "core/run/CalibrateRun.h"

namespace framestack::cli {
namespace {

struct Arguments {
  std::string folder = "calibrated";
  CalibrationArguments calibration;
  std::string badPixels;
  // 0 stands for not given; the range check refuses a typed 0.
  int jobs = 0;
  bool quiet = false;
  std::vector<std::string> frames;
};

int Run(const Arguments& args) {
  // The checks on combinations come before any folder or list is read and return 2, a usage error.
  if (!args.badPixels.empty() && !args.calibration.cosmetic) {
    PrintMessage(Text(Msg::CalBadPixelsNeedCosmetic));
    return 2;
  }
  // For example, --dark-scale exposure without --dark stops here, while the default none passes.
  if (args.calibration.darkScale != "none" && args.calibration.dark.empty()) {
    PrintMessage(Text(Msg::CalDarkScaleNeedsDark));
    return 2;
  }
  CalibrateRunOptions options;
  // Resolves the masters before the guard exists, so a signal during this step still ends the
  // process in the usual way.
  if (const std::optional<int> status = ApplyCalibrationArguments(args.calibration, options))
    return *status;
  options.Folder = args.folder;
  options.BadPixelMap = args.badPixels;
  options.Threads = args.jobs;
  // From here to the return a first signal only asks CalibrateRun to cancel, through the observer;
  // ExitStatus then reads which signal it was.
  InterruptGuard interrupts;
  TerminalObserver observer("Calibrate", args.quiet);
  const RunOutcome outcome = CalibrateRun(args.frames, options, observer);
  observer.Finish();
  return ExitStatus(outcome);
}

}  // namespace

void AddCalibrateCommand(CLI::App& app, int& exitCode) {
  // Held by the callback as well, because parsing writes into it and Run reads it after this
  // function has returned.
  auto args = std::make_shared<Arguments>();
  CLI::App* command = app.add_subcommand(
      "calibrate", "Calibrate light frames by master bias, dark and flat into DIR (float32 FITS)");
  command->add_option("-o,--output", args->folder, "Folder for the calibrated frames")
      ->default_str("calibrated");
  // Registers the same master, scaling and cosmetic options as the combine commands, into the
  // nested arguments.
  AddCalibrationOptions(*command, args->calibration);
  command->add_option("--bad-pixels", args->badPixels, "Write the bad-pixel map (FITS)");
  command->add_option("--jobs", args->jobs, "Threads (default: all processors)")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()));
  command->add_flag("--quiet", args->quiet, "No progress bar");
  command->add_option("FRAME", args->frames, "Light frames")->required();
  command->callback([args, &exitCode] { exitCode = Run(*args); });
}

}  // namespace framestack::cli
