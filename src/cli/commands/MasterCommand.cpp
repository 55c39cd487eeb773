// master bias|dark|flat|dark-flat: a series of calibration frames combined in physical values
// into one float32 FITS master. The run is the core's (MasterRun); this file parses and reports.
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/Terminal.h"
#include "cli/commands/Commands.h"
#include "core/base/Catalogue.h"
#include "core/run/MasterRun.h"

namespace framestack::cli {
namespace {

// Shared by the parser, which writes into these fields, and the callback, which reads them. An
// empty string means the option was not given; jobs of 0 means the same, since --jobs accepts
// nothing below 1.
struct Arguments {
  std::string kind;
  std::string output;
  std::string method;
  std::string bias;
  std::string darkFlat;
  bool mixed = false;
  int jobs = 0;
  bool quiet = false;
  std::vector<std::string> frames;
};

int Run(const Arguments& args) {
  MasterRunOptions options;
  // Dereferenced without a test because the IsMember check on KIND has already rejected other
  // words. A word added to that list must be known to MasterKindOf too.
  options.Kind = *MasterKindOf(args.kind);
  options.Output = args.output;
  // With no --method none of the four comparisons match, and options.Method keeps the default
  // MasterRunOptions gives it.
  if (args.method == "average") options.Method = ReduceMethod::Average;
  if (args.method == "median") options.Method = ReduceMethod::Median;
  if (args.method == "sigma-clipping") options.Method = ReduceMethod::SigmaClipping;
  if (args.method == "sigma-median-clipping") options.Method = ReduceMethod::SigmaMedianClipping;
  // Combinations the parser cannot rule out are refused before the run starts, with 2, the usage
  // status: "master bias --bias b.fits" ends here, while dark and flat pass.
  if (!args.bias.empty() && options.Kind != MasterKind::Dark && options.Kind != MasterKind::Flat) {
    PrintMessage(Text(Msg::MasterBiasOnlyDarkFlat));
    return 2;
  }
  // Narrower than the test above: a dark master may take --bias but not --dark-flat.
  if (!args.darkFlat.empty() && options.Kind != MasterKind::Flat) {
    PrintMessage(Text(Msg::MasterDarkFlatOnlyFlat));
    return 2;
  }
  options.Bias = args.bias;
  options.DarkFlat = args.darkFlat;
  options.Mixed = args.mixed;
  options.Threads = args.jobs;
  // Declared before the observer and so destroyed after it; both last for the whole of MasterRun.
  InterruptGuard interrupts;
  TerminalObserver observer("Master", args.quiet);
  const RunOutcome outcome = MasterRun(args.frames, options, observer);
  observer.Finish();
  return ExitStatus(outcome);
}

}  // namespace

void AddMasterCommand(CLI::App& app, int& exitCode) {
  // The options keep references into this object and the callback runs after this function has
  // returned, so the callback's shared_ptr copy keeps it alive. exitCode is held by reference and
  // must outlive the parse.
  auto args = std::make_shared<Arguments>();
  CLI::App* command = app.add_subcommand(
      "master", "Combine bias, dark, flat or dark-flat frames into a float32 FITS master");
  command->add_option("KIND", args->kind, "bias, dark, flat or dark-flat")
      ->required()
      ->check(CLI::IsMember({"bias", "dark", "flat", "dark-flat"}));
  command->add_option("-o,--output", args->output,
                      "The master's file (default: master-KIND.fits)");
  command->add_option("--method", args->method, "How the frames are combined (default: sigma clipping at 3:3 to convergence from 8 frames, else median)")
      ->check(CLI::IsMember({"average", "median", "sigma-clipping", "sigma-median-clipping"}));
  command->add_option("--bias", args->bias, "Master bias taken away from a dark or flat master");
  command->add_option("--dark-flat", args->darkFlat, "Master dark flat taken away from a flat master");
  command->add_flag("--mixed", args->mixed,
                    "Accept frames of other exposures, temperatures, gains or binning");
  command->add_option("--jobs", args->jobs, "Threads (default: all processors)")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()));
  command->add_flag("--quiet", args->quiet, "No progress bar");
  command->add_option("FRAME", args->frames, "Frames of the series")->required();
  command->callback([args, &exitCode] { exitCode = Run(*args); });
}

}  // namespace framestack::cli
