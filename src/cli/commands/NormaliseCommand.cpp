/*
 * Registers the subcommand that flattens frame backgrounds and turns its command line into one
 * call of a core run. Parsing fills a shared argument record, and the callback then derives the
 * output budget, the file format and the choice between the two background methods from it. Word
 * options are checked while parsing, so the callback compares each with a single word and treats
 * the other as the remaining case. The run reports through a terminal observer, and its outcome
 * becomes the process exit status.
 */
#include <memory>
#include <string>
#include <vector>

#include "cli/commands/Commands.h"
#include "cli/Terminal.h"
#include "core/normalise/Normalise.h"
#include "core/run/NormaliseRun.h"
#include "core/run/OutputBudget.h"
#include "core/normalise/SmoothBackground.h"
#include "core/run/SmoothNormaliseRun.h"
#include "core/base/Catalogue.h"

namespace framestack::cli {
namespace {

// The initial values are the defaults in effect when an option is absent. maxOutput stays empty in
// that case, which the callback tests for.
struct NormaliseArguments {
  std::string folder = "normalised";
  bool quiet = false;
  std::string background = "documented";
  std::string format = "tiff";
  std::string maxOutput;
  std::vector<std::string> frames;
};

// Refused and Failed share status 1. There is no default label, so a compiler can warn when an
// outcome is added; until it is handled it also gives 1.
int ExitStatus(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Done:
      return 0;
    case RunOutcome::Cancelled:
      return InterruptGuard::CancelledStatus();
    case RunOutcome::Refused:
    case RunOutcome::Failed:
      break;
  }
  return 1;
}

}  // namespace

void AddNormaliseCommand(CLI::App& app, int& exitCode) {
  auto arguments = std::make_shared<NormaliseArguments>();
  CLI::App* command = app.add_subcommand(
      "normalise", "Flatten the background of every frame into DIR (16-bit RGB TIFF files)");
  command->add_option("-o,--output", arguments->folder, "Folder for the normalised frames")
      ->default_str("normalised");
  command->add_flag("--quiet", arguments->quiet, "No progress bar");
  command
      ->add_option("--background", arguments->background,
                   "documented (10 x 10 block medians, cropped) or smooth (a fitted surface, "
                   "stars and disks left out, no crop)")
      ->check(CLI::IsMember({"documented", "smooth"}))
      ->capture_default_str();
  command
      ->add_option("--format", arguments->format,
                   "tiff, or fits (float32 with the frame's header)")
      ->check(CLI::IsMember({"tiff", "fits"}))
      ->capture_default_str();
  // CLI11 takes a non-empty string from a check as the error to show, so a size that does not
  // parse stops the command before the callback runs.
  command
      ->add_option("--max-output", arguments->maxOutput,
                   "Most the normalised frames may take together, e.g. 20G, or none "
                   "(default: 1 GiB or 256 x the frames' file sizes, the larger)")
      ->check([](const std::string& text) { return ParseSizeArgument(text).Error; });
  command->add_option("FRAME", arguments->frames, "Frames, in list order")->required();
  command->callback([arguments, &exitCode] {
    // Parsed a second time because the check keeps only the error text. By now the text is known
    // to parse, and without the option a default OutputBudget goes to the run.
    const OutputBudget budget = arguments->maxOutput.empty()
                                    ? OutputBudget{}
                                    : BudgetOf(ParseSizeArgument(arguments->maxOutput));
    InterruptGuard interrupts;
    TerminalObserver observer("Normalise", arguments->quiet);
    const NormalisedFormat format =
        arguments->format == "fits" ? NormalisedFormat::Fits : NormalisedFormat::Tiff;
    // The two runs take their last arguments in opposite order: format then budget for smooth,
    // budget then format for documented.
    RunOutcome outcome =
        arguments->background == "smooth"
            ? SmoothNormaliseRun(arguments->frames, arguments->folder, observer, format, budget)
            : NormaliseRun(arguments->frames, arguments->folder, observer, budget, format);
    observer.Finish();
    exitCode = ExitStatus(outcome);
  });
}

}  // namespace framestack::cli
