// align: registers a series on its stars or on a solar disk and writes every aligned frame,
// resampled onto the reference frame's grid, as a 16-bit TIFF (or FITS) for other tools, or
// in physical values as 32-bit float FITS.
// The run is the core's (AlignRun); this file parses and reports.
#include <memory>
#include <string>
#include <vector>

#include "cli/AlignOptions.h"
#include "cli/ColourOptions.h"
#include "cli/Terminal.h"
#include "cli/commands/Commands.h"
#include "core/run/AlignRun.h"
#include "core/base/Catalogue.h"

namespace framestack::cli {
namespace {

// The options write straight into these fields, whose initial values are the defaults.
struct Arguments {
  std::string folder = "aligned";
  AlignArguments align;
  std::string format = "tiff";
  // Kept to ask whether --format was typed; the command owns the option.
  CLI::Option* formatOption = nullptr;
  std::string values = "documented";
  bool quiet = false;
  std::vector<std::string> frames;
  std::string debayer = "rcd";
  std::string bayer;
  std::string whiteBalance = "camera";
};

// Runs inside the parse callback, so a ValidationError from CheckReferenceArgument still becomes a
// usage error.
int Run(const Arguments& args) {
  if (args.frames.size() >= 2) {
    CheckReferenceArgument(args.align, args.frames.size());
    // The reference counts from 1: with 5 frames 5 is accepted and 6 ends with status 2. Lists of
    // fewer than two frames skip both checks and go on to AlignRun.
    if (args.align.reference > int(args.frames.size())) {
      PrintMessage(Text(Msg::CliReferenceBeyondList, args.align.reference, args.frames.size()));
      return 2;
    }
  }
  AlignRunOptions options;
  ApplyAlignArguments(args.align, options.Alignment);
  options.Alignment.Align.Prepare = ColourOptions(args.debayer, args.bayer, args.whiteBalance);
  options.Folder = args.folder;
  options.Format = args.format == "fits" ? AlignedFormat::Fits : AlignedFormat::Tiff;
  options.Values = args.values == "physical" ? SampleDomain::Physical : SampleDomain::Documented;
  // Must live through AlignRun and ExitStatus: the observer passes its flag on as a cancel
  // request, and the status of a cancelled run comes from the signal it recorded.
  InterruptGuard interrupts;
  TerminalObserver observer("Align", args.quiet);
  const RunOutcome outcome = AlignRun(args.frames, options, observer);
  observer.Finish();
  return ExitStatus(outcome);
}

}  // namespace

void AddAlignCommand(CLI::App& app, int& exitCode) {
  // Shared with the callback, which runs during app.parse, after this function has returned; the
  // options hold references into it until then. exitCode is captured by reference and must outlive
  // the parse too.
  auto args = std::make_shared<Arguments>();
  CLI::App* command = app.add_subcommand(
      "align", "Align the frames on the reference frame and write them into DIR (16-bit TIFF)");
  command->add_option("-o,--output", args->folder, "Folder for the aligned frames")
      ->default_str("aligned");
  AddAlignOptions(*command, args->align, true);
  AddColourOptions(*command, args->debayer, args->bayer, args->whiteBalance);
  args->formatOption = command->add_option("--format", args->format, "Format of the aligned frames")
                           ->check(CLI::IsMember({"tiff", "fits"}))
                           ->default_str("tiff");
  command
      ->add_option("--values", args->values,
                   "documented: 16-bit samples; physical: the values the files mean, resampled "
                   "in float and written as 32-bit float FITS")
      ->check(CLI::IsMember({"documented", "physical"}))
      ->default_str("documented");
  command->add_flag("--quiet", args->quiet, "No progress bar");
  command->add_option("FRAME", args->frames, "Frames, in list order")->required();
  command->callback([args, &exitCode] {
    // The count tells a typed format from the default: --values physical alone passes, while
    // --values physical --format tiff is refused. It can only be tested here, once both options
    // have been parsed.
    if (args->values == "physical" && args->formatOption->count() > 0 && args->format != "fits")
      throw CLI::ValidationError("--format", Text(Msg::CliPhysicalAlignedIsFits));
    exitCode = Run(*args);
  });
}

}  // namespace framestack::cli
