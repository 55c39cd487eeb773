/*
 * Turns the words and texts of a run's options into enum values and numbers, and finds
 * combinations the run cannot take. One table per alignment choice serves both the lookup and the
 * list of names, so the two cannot differ. Tone texts end in SetToneStep, which settles the mode
 * that CheckStackingOptions later tests. Refused input comes back as a reason or an empty
 * optional.
 */
#include "core/run/RunOptions.h"
#include "core/base/Catalogue.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace framestack {
namespace {

template <typename T, std::size_t N>
std::optional<T> Named(std::string_view name, const std::pair<const char*, T> (&table)[N]) {
  for (const auto& [word, value] : table)
    if (name == word) return value;
  return std::nullopt;
}

const std::pair<const char*, AlignMethod> kMethods[] = {{"stars", AlignMethod::Stars},
                                                        {"phase", AlignMethod::Phase}};
const std::pair<const char*, TransformModel> kModels[] = {
    {"similarity", TransformModel::Similarity}, {"affine", TransformModel::Affine}};
const std::pair<const char*, Interpolation> kInterpolations[] = {
    {"lanczos3", Interpolation::Lanczos3},
    {"bilinear", Interpolation::Bilinear},
    {"nearest", Interpolation::Nearest}};

template <typename T, std::size_t N>
std::vector<std::string> Words(const std::pair<const char*, T> (&table)[N]) {
  std::vector<std::string> words;
  for (const auto& entry : table) words.emplace_back(entry.first);
  return words;
}

}  // namespace

std::optional<AlignMethod> AlignMethodNamed(std::string_view name) {
  return Named(name, kMethods);
}
std::optional<TransformModel> TransformModelNamed(std::string_view name) {
  return Named(name, kModels);
}
std::optional<Interpolation> InterpolationNamed(std::string_view name) {
  return Named(name, kInterpolations);
}
// The list is built on the first call and lives until the program ends, so a caller may keep the
// reference.
const std::vector<std::string>& AlignMethodNames() {
  static const std::vector<std::string> words = Words(kMethods);
  return words;
}
const std::vector<std::string>& TransformModelNames() {
  static const std::vector<std::string> words = Words(kModels);
  return words;
}
const std::vector<std::string>& InterpolationNames() {
  static const std::vector<std::string> words = Words(kInterpolations);
  return words;
}

void SetToneStep(StackingOptions& options, BandMode mode, std::uint16_t low, std::uint16_t high,
                 double gamma) {
  // Whatever a caller passes as low and high in the other modes is replaced before it is stored.
  if (mode != BandMode::Custom) {
    low = kDocumentedBandLow;
    high = kDocumentedBandHigh;
  }
  options.Mode = mode;
  options.Band = {low, high, gamma};
  // The values settle the mode: Custom with the documented band and gamma becomes Documented, and
  // Documented with another gamma becomes Custom, because StackingRun ignores options.Band for
  // Documented and would lose that gamma.
  if (mode == BandMode::Custom && low == kDocumentedBandLow && high == kDocumentedBandHigh &&
      gamma == kDocumentedGamma)
    options.Mode = BandMode::Documented;
  if (options.Mode == BandMode::Documented && gamma != kDocumentedGamma)
    options.Mode = BandMode::Custom;
}

std::string BandTextProblem(std::string_view band) {
  return ParseBandArgument(band).Error;
}

std::string GammaTextProblem(std::string_view gamma) {
  GammaArgument parsed = ParseGammaArgument(gamma);
  if (parsed.Error.empty()) return "";
  // A number the decimal form does not take, such as 1e-10, is named as written and told
  // what the form is; "greater than 0" alone would be untrue of it.
  double value = 0.0;
  const char* end = gamma.data() + gamma.size();
  // The whole text must be one finite positive number to get the message about the decimal form;
  // -1 or 2x keeps the parser's own reason.
  auto [ptr, ec] = std::from_chars(gamma.data(), end, value, std::chars_format::general);
  if (!gamma.empty() && ec == std::errc() && ptr == end && std::isfinite(value) && value > 0.0)
    return Text(Msg::UsageGammaDecimal, gamma);
  return parsed.Error;
}

ToneTextProblem ApplyToneTexts(std::string_view band, std::string_view gamma,
                               StackingOptions& options) {
  // Both texts are judged before SetToneStep writes, which keeps options unchanged on a refusal;
  // when both are bad, the band is reported.
  const BandArgument parsedBand = ParseBandArgument(band);
  if (!parsedBand.Error.empty()) return {"--band", parsedBand.Error};
  if (std::string problem = GammaTextProblem(gamma); !problem.empty())
    return {"--gamma", problem};
  SetToneStep(options, parsedBand.Mode, parsedBand.Low, parsedBand.High,
              ParseGammaArgument(gamma).Gamma);
  return {};
}

std::optional<OptionProblem> CheckStackingOptions(const CombineOperation& op,
                                                  const StackingOptions& options) {
  if (options.Mode == BandMode::Custom) {
    std::string problem = BandProblem(options.Band.Low, options.Band.High);
    if (!problem.empty()) return OptionProblem{"--band", problem, problem};
  }
  // Documented needs no gamma check, since the run then takes the default ToneBand instead of
  // options.Band.
  if (options.Mode != BandMode::Documented) {
    std::string problem = GammaProblem(options.Band.Gamma);
    if (!problem.empty()) return OptionProblem{"--gamma", problem, problem};
  }
  if (!options.RejectionMapFile.empty() && !RejectsSamples(op))
    return OptionProblem{
        "--rejection-map",
        Text(Msg::CliMapNeedsClipping, op.Command), Text(Msg::RunMapNeedsClipping, op.Name)};
  if (options.Tuning) {
    const TunedRejection& t = *options.Tuning;
    if (op.Method == ReduceMethod::Median && t.Weights.Kind != WeightKind::None)
      return OptionProblem{"--weights", Text(Msg::RejMedianNoWeightsUsage),
                           Text(Msg::RejMedianNoWeights)};
    // The low map's name stands for the pair, as in StackingRun, which plans the high map whenever
    // the low one is named.
    if (!t.LowMapFile.empty() && !RejectionMethodOf(op))
      return OptionProblem{"--rejection-maps", Text(Msg::RejMapsNeedClippingUsage, op.Command),
                           Text(Msg::RejMapsNeedClipping, op.Name)};
  }
  return std::nullopt;
}

std::optional<std::pair<double, double>> ParseKappaText(std::string_view text,
                                                        std::string& problem) {
  // The copy gives strtod the terminating zero that a string_view need not have. strtod stops at
  // the first character it cannot use, so 2.5x leaves end short and fails.
  auto number = [](std::string_view part, double& v) {
    const std::string s(part);
    if (s.empty()) return false;
    char* end = nullptr;
    v = std::strtod(s.c_str(), &end);
    return end == s.c_str() + s.size() && std::isfinite(v) && v > 0;
  };
  const std::size_t colon = text.find(':');
  double low = 0, high = 0;
  // One factor serves both sides: 2.5 gives 2.5 and 2.5, while 2:3 gives 2 and 3. In 2:3:4 the
  // second part is 3:4, which number refuses.
  const bool ok = colon == std::string_view::npos
                      ? number(text, low) && ((high = low), true)
                      : number(text.substr(0, colon), low) && number(text.substr(colon + 1), high);
  if (ok) return std::make_pair(low, high);
  problem = Text(Msg::RejKappaBad, text);
  return std::nullopt;
}

std::optional<int> ParsePassesText(std::string_view text, std::string& problem) {
  if (text == "converge") return UntilConverged;
  const std::string s(text);
  char* end = nullptr;
  const long n = s.empty() ? 0 : std::strtol(s.c_str(), &end, 10);
  // An empty text leaves end null, so it is ruled out first. The range is tested on the long,
  // before it is narrowed to int.
  if (!s.empty() && end == s.c_str() + s.size() && n >= 1 && n <= MostConvergingPasses)
    return int(n);
  problem = Text(Msg::RejPassesBad, s, MostConvergingPasses);
  return std::nullopt;
}

std::string ReferenceProblem(long long reference, std::size_t frames) {
  // The test against 1 is needed because 0 would pass the second comparison. An empty list refuses
  // every number.
  if (reference >= 1 && std::size_t(reference) <= frames) return "";
  return Text(Msg::UsageReference, reference, frames);
}

}  // namespace framestack
