// calibrate: every light frame less the master bias and dark and divided by the master flat,
// written as float32 FITS into DIR. The run is the core's (CalibrateRun); this file parses.
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "cli/Terminal.h"
#include "cli/commands/Commands.h"
#include "core/run/CalibrateRun.h"

namespace framestack::cli {
namespace {

struct Arguments {
  std::string folder = "calibrated";
  std::string bias, dark, flat;
  std::string darkScale = "none";
  bool cosmetic = false;
  std::string badPixels;
  int jobs = 0;
  bool quiet = false;
  std::vector<std::string> frames;
};

int Run(const Arguments& args) {
  if (!args.badPixels.empty() && !args.cosmetic) {
    PrintMessage("--bad-pixels writes the map that --cosmetic finds; give --cosmetic.");
    return 2;
  }
  if (args.darkScale != "none" && args.dark.empty()) {
    PrintMessage("--dark-scale scales the master dark; give --dark.");
    return 2;
  }
  CalibrateRunOptions options;
  options.Folder = args.folder;
  options.Bias = args.bias;
  options.Dark = args.dark;
  options.Flat = args.flat;
  options.Scaling = args.darkScale == "auto"       ? DarkScaling::Auto
                    : args.darkScale == "exposure" ? DarkScaling::Exposure
                                                   : DarkScaling::None;
  options.Cosmetic = args.cosmetic;
  options.BadPixelMap = args.badPixels;
  options.Threads = args.jobs;
  InterruptGuard interrupts;
  TerminalObserver observer("Calibrate", args.quiet);
  const RunOutcome outcome = CalibrateRun(args.frames, options, observer);
  observer.Finish();
  return ExitStatus(outcome);
}

}  // namespace

void AddCalibrateCommand(CLI::App& app, int& exitCode) {
  auto args = std::make_shared<Arguments>();
  CLI::App* command = app.add_subcommand(
      "calibrate", "Calibrate light frames by master bias, dark and flat into DIR (float32 FITS)");
  command->add_option("-o,--output", args->folder, "Folder for the calibrated frames")
      ->default_str("calibrated");
  command->add_option("--bias", args->bias, "Master bias");
  command->add_option("--dark", args->dark, "Master dark");
  command->add_option("--flat", args->flat, "Master flat");
  command->add_option("--dark-scale", args->darkScale,
                      "How the dark is scaled: none, exposure (EXPTIME ratio) or auto (least noise)")
      ->check(CLI::IsMember({"auto", "exposure", "none"}))
      ->default_str("none");
  command->add_flag("--cosmetic", args->cosmetic,
                    "Replace hot pixels of the dark and cold pixels of the flat");
  command->add_option("--bad-pixels", args->badPixels, "Write the bad-pixel map (FITS)");
  command->add_option("--jobs", args->jobs, "Threads (default: all processors)")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()));
  command->add_flag("--quiet", args->quiet, "No progress bar");
  command->add_option("FRAME", args->frames, "Light frames")->required();
  command->callback([args, &exitCode] { exitCode = Run(*args); });
}

}  // namespace framestack::cli
