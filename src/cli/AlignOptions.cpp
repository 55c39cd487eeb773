/*
 * Declares the alignment flags shared by commands and turns what they collect into engine options.
 * Parsing writes straight into an AlignArguments, which must therefore outlive the command's
 * parse. The conversions run afterwards, once the reference number is known to be at least 1.
 */
#include "cli/AlignOptions.h"

#include "core/run/RunOptions.h"

namespace framestack::cli {

void AddAlignOptions(CLI::App& command, AlignArguments& args, bool alignDefaultsToStars) {
  // Without this preset the method keeps the caller's value, and an empty one leaves alignment off
  // in ApplyAlignArguments.
  if (alignDefaultsToStars) args.method = "stars";
  auto* align = command
                    .add_option("--align", args.method,
                                "Align the frames first: on stars, or on a disk (phase)")
                    ->check(CLI::IsMember(AlignMethodNames()));
  if (alignDefaultsToStars) align->default_str("stars");
  // The default_str texts here only feed the help; the value used when a flag is absent is the one
  // already in args.
  command.add_option("--transform", args.transform, "Transform of the star alignment")
      ->check(CLI::IsMember(TransformModelNames()))
      ->default_str("similarity");
  // Its range (1 to the number of frames) is checked once the frames are known; the help
  // still names the kind of number.
  command.add_option("--reference", args.reference, "Reference frame, 1 = the first")
      ->check(CLI::Validator([](const std::string&) { return std::string(); }, "POSITIVE"))
      ->default_str("1");
  command.add_option("--interpolation", args.interpolation, "Resampling of the aligned frames")
      ->check(CLI::IsMember(InterpolationNames()))
      ->default_str("lanczos3");
  command.add_option("--transforms", args.transformsFile,
                     "Write every frame's transform to this JSON file");
  command.add_flag("--verbose", args.verbose, "Report every frame's transform on stderr");
  command.add_flag("--strict", args.strict, "Refuse when any frame cannot be aligned");
  command.add_flag("--skip-bad-frames", args.skipBadFrames,
                   "Leave out (and count) a frame that cannot be read during the run");
}

// Tests the lower end only; frames serves the wording of the message. The throw is a CLI11 parse
// error, so it is reported like a bad flag.
void CheckReferenceArgument(const AlignArguments& args, std::size_t frames) {
  if (args.reference < 1)
    throw CLI::ValidationError("--reference", ReferenceProblem(args.reference, frames));
}

AlignOptions ToAlignOptions(const AlignArguments& args) {
  AlignOptions options;
  // A name the lookup does not know falls back to the default instead of failing; the IsMember
  // checks refuse such names during parsing.
  options.Method = AlignMethodNamed(args.method).value_or(AlignMethod::Stars);
  options.Model = TransformModelNamed(args.transform).value_or(TransformModel::Similarity);
  options.Interp = InterpolationNamed(args.interpolation).value_or(Interpolation::Lanczos3);
  // The command line counts from 1 and the engine from 0, so --reference 1 becomes index 0.
  options.Reference = args.reference - 1;
  return options;
}

void ApplyAlignArguments(const AlignArguments& args, StackingOptions::AlignmentOptions& alignment) {
  // An empty method means alignment was not asked for. The other fields are filled all the same,
  // with Enabled telling whether alignment is wanted.
  alignment.Enabled = !args.method.empty();
  alignment.Align = ToAlignOptions(args);
  alignment.TransformsFile = args.transformsFile;
  alignment.Verbose = args.verbose;
  alignment.Strict = args.strict;
  alignment.SkipBadFrames = args.skipBadFrames;
}

}  // namespace framestack::cli
