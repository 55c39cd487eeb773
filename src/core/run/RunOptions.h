// The options of a run as the front ends name them, mapped once for both: the words of the
// alignment choices, the brightness band and gamma as text or as numbers, and the rules that
// a combination of options must keep, decided here and only here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/align/Align.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/run/StackingRun.h"
#include "core/stats/AutoBand.h"

namespace framestack {

// "stars" | "phase"; nullopt for any other word (and for "none", the desktop program's off).
std::optional<AlignMethod> AlignMethodNamed(std::string_view name);
// "similarity" | "affine".
std::optional<TransformModel> TransformModelNamed(std::string_view name);
// "lanczos3" | "bilinear" | "nearest".
std::optional<Interpolation> InterpolationNamed(std::string_view name);
// The words above, in the order a front end lists them.
const std::vector<std::string>& AlignMethodNames();
const std::vector<std::string>& TransformModelNames();
const std::vector<std::string>& InterpolationNames();

// Sets options.Mode and options.Band from a band choice and a gamma: the documented band and
// gamma given by value is the documented tone step, and another gamma with the documented
// band is a custom one. low and high are read only for BandMode::Custom.
void SetToneStep(StackingOptions& options, BandMode mode, std::uint16_t low, std::uint16_t high,
                 double gamma);

// The same from the command line's texts ("auto" or "LOW:HIGH"; a decimal gamma). Returns
// the reason a text is refused, in the command line's words without the option's name
// ("" when both are usable); options is then unchanged.
struct ToneTextProblem {
  std::string Option;  // "--band" or "--gamma"; empty when none
  std::string Reason;
};
ToneTextProblem ApplyToneTexts(std::string_view band, std::string_view gamma,
                               StackingOptions& options);
// The reason a --band or --gamma text is refused, or "" (for the parser's own checks).
std::string BandTextProblem(std::string_view band);
std::string GammaTextProblem(std::string_view gamma);

// A combination of options that the run cannot take, in two wordings: Usage for a command
// line ("only sigma-clipping ... not average", shown after Option as a usage error) and
// Message as the run shows it when a front end without options of its own hands it over.
struct OptionProblem {
  std::string Option;
  std::string Usage;
  std::string Message;
};
std::optional<OptionProblem> CheckStackingOptions(const CombineOperation& op,
                                                  const StackingOptions& options);

// The reference frame's number (from 1) against a list of frames: "" when it is in range,
// otherwise the reason, e.g. "0 is not a frame of the list; give 1 to 5".
std::string ReferenceProblem(long long reference, std::size_t frames);

}  // namespace framestack
