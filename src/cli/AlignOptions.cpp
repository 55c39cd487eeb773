#include "cli/AlignOptions.h"

namespace framestack::cli {

void AddAlignOptions(CLI::App& command, AlignArguments& args, bool alignDefaultsToStars) {
  if (alignDefaultsToStars) args.method = "stars";
  auto* align = command
                    .add_option("--align", args.method,
                                "Align the frames first: on stars, or on a disk (phase)")
                    ->check(CLI::IsMember({"stars", "phase"}));
  if (alignDefaultsToStars) align->default_str("stars");
  command.add_option("--transform", args.transform, "Transform of the star alignment")
      ->check(CLI::IsMember({"similarity", "affine"}))
      ->default_str("similarity");
  command.add_option("--reference", args.reference, "Reference frame, 1 = the first")
      ->check(CLI::PositiveNumber)
      ->default_str("1");
  command.add_option("--interpolation", args.interpolation, "Resampling of the aligned frames")
      ->check(CLI::IsMember({"lanczos3", "bilinear", "nearest"}))
      ->default_str("lanczos3");
  command.add_option("--transforms", args.transformsFile,
                     "Write every frame's transform to this JSON file");
  command.add_flag("--verbose", args.verbose, "Report every frame's transform on stderr");
  command.add_flag("--strict", args.strict, "Refuse when any frame cannot be aligned");
}

AlignOptions ToAlignOptions(const AlignArguments& args) {
  AlignOptions options;
  options.Method = args.method == "phase" ? AlignMethod::Phase : AlignMethod::Stars;
  options.Model = args.transform == "affine" ? TransformModel::Affine : TransformModel::Similarity;
  options.Interp = args.interpolation == "bilinear"  ? Interpolation::Bilinear
                   : args.interpolation == "nearest" ? Interpolation::Nearest
                                                     : Interpolation::Lanczos3;
  options.Reference = args.reference - 1;
  return options;
}

void ApplyAlignArguments(const AlignArguments& args, StackingOptions::AlignmentOptions& alignment) {
  alignment.Enabled = !args.method.empty();
  alignment.Align = ToAlignOptions(args);
  alignment.TransformsFile = args.transformsFile;
  alignment.Verbose = args.verbose;
  alignment.Strict = args.strict;
}

}  // namespace framestack::cli
