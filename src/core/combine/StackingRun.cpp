/*
 * Defines the four combine operations and the entry that checks a run before any of it starts.
 * StackingRun tests the frame count, the options, the series, the image size and the output paths
 * in that order, and leaves with Refused, Failed or Cancelled at the first that does not pass. It
 * then turns the options into EngineOptions, calls CombineCheckedFrames and copies what was found
 * into the caller's summary. Exceptions thrown along the way become a message and Failed.
 */
#include "core/combine/StackingRun.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>

#include "core/FrameChecks.h"
#include "core/Messages.h"
#include "core/OutputPaths.h"
#include "core/WorkerPool.h"
#include "core/combine/Reducers.h"
#include "core/combine/StackingEngine.h"

namespace framestack {
namespace {

// ReducePixel also tells the operations apart, as RejectsSamples compares it. FewestFrames and the
// message state the same number, two here and eight for the clipping operations, so they change
// together.
const CombineOperation kAverage{
    "Average",          "average",          2, "Oznacte prosim alespon dva soubory.",
    AverageReducePixel, "AverageResult.tif"};
const CombineOperation kMedian{
    "Median",          "median",          2, "Oznacte prosim alespon dva soubory.",
    MedianReducePixel, "MedianResult.tif"};
const CombineOperation kSigmaClipping{
    "Sigma Clipping",         "sigma-clipping",         8, "Oznacte prosim alespon osm souboru.",
    SigmaClippingReducePixel, "SigmaClippingResult.tif"};
const CombineOperation kSigmaMedianClipping{"Sigma Median Clipping",
                                            "sigma-median-clipping",
                                            8,
                                            "Oznacte prosim alespon osm souboru.",
                                            SigmaMedianClippingReducePixel,
                                            "SigmaMedianClippingResult.tif"};

}  // namespace

const CombineOperation& AverageOperation() {
  return kAverage;
}
const CombineOperation& MedianOperation() {
  return kMedian;
}
const CombineOperation& SigmaClippingOperation() {
  return kSigmaClipping;
}
const CombineOperation& SigmaMedianClippingOperation() {
  return kSigmaMedianClipping;
}

bool RejectsSamples(const CombineOperation& op) {
  return op.ReducePixel == SigmaClippingReducePixel ||
         op.ReducePixel == SigmaMedianClippingReducePixel;
}

namespace {

// Why the options cannot be run, or an empty text.
std::string OptionsProblem(const CombineOperation& op, const StackingOptions& options) {
  if (options.Mode == BandMode::Custom) {
    std::string problem = BandProblem(options.Band.Low, options.Band.High);
    if (!problem.empty()) return problem;
  }
  // Documented mode never uses options.Band, so it is not checked. The image-based mode picks the
  // limits itself but still takes Gamma from here.
  if (options.Mode != BandMode::Documented) {
    std::string problem = GammaProblem(options.Band.Gamma);
    if (!problem.empty()) return problem;
  }
  if (!options.RejectionMapFile.empty() && !RejectsSamples(op))
    return std::string(
               "Mapu odmitnutych vzorku dava jen Sigma Clipping a Sigma Median "
               "Clipping, ne ") +
           op.Name + ".";
  return "";
}

ResultFitsHeader HeaderOf(const std::vector<std::string>& frames, const CombineOperation& op) {
  ResultFitsHeader header;
  header.Method = op.Name;
  header.FrameNames = frames;
  if (RejectsSamples(op)) {
    ClipParameters clip;
    clip.Passes = ClippingPasses;
    clip.LowerFactor = LowerBandFactor;
    clip.UpperFactor = UpperBandFactor;
    // Both clipping operations share passes and factors; this flag and the method name tell them
    // apart in the header.
    clip.ReplacesWithMedian = op.ReducePixel == SigmaMedianClippingReducePixel;
    header.Clipping = clip;
  }
  // Reads from the first frame, so frames must not be empty; StackingRun has checked that by now.
  header.ObservationCards = ReadObservationCards(frames.at(0));
  return header;
}

}  // namespace

RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options) {
  StackingSummary summary;
  return StackingRun(frames, op, resultsFolder, observer, options, summary);
}

RunOutcome StackingRun(const std::vector<std::string>& frames, const CombineOperation& op,
                       const std::filesystem::path& resultsFolder, RunObserver& observer,
                       const StackingOptions& options, StackingSummary& summary) {
  // Declared outside the try so that the out-of-memory message can give the size; it says 0 x 0 if
  // memory ran out before the series was checked.
  std::int32_t width = 0;
  std::int32_t height = 0;
  try {
    // Asks for at least one frame whatever the operation says, since described[0] is read below.
    if (frames.size() < std::size_t(std::max(op.FewestFrames, 1))) {
      ShowMessage(op.TooFewMessage);
      return RunOutcome::Refused;
    }
    if (const std::string problem = OptionsProblem(op, options); !problem.empty()) {
      ShowMessage(problem);
      return RunOutcome::Refused;
    }
    std::vector<TImgRec> described;
    if (!CheckSeries(frames, 0, described)) return RunOutcome::Refused;
    width = described[0].Width;
    height = described[0].Height;
    // The TIFF writer's byte count is 32 bits wide.
    if (std::uint64_t(width) * std::uint64_t(height) * 6 >= (std::uint64_t(1) << 32)) {
      // Six bytes a pixel: 30000 x 24000 gives 4320000000, over the limit of 4294967296. The sides
      // are cast first, as the product would overflow 32 bits.
      ShowMessage("Vysledny obrazek " + std::to_string(width) + " x " + std::to_string(height) +
                  " je prilis velky.");
      return RunOutcome::Refused;
    }
    const std::filesystem::path resultFile = resultsFolder / op.ResultFileName;
    // Every file the run writes is checked, and its folder made, before any pixel is read;
    // folders made for a run that writes nothing go again when the plan ends.
    OutputPlan outputs;
    // The plan lives until this function returns, so the folders it made outlast the engine's
    // writing.
    outputs.Add(resultFile, OutputRole::Result);
    if (!options.LinearFile.empty()) outputs.Add(options.LinearFile, OutputRole::LinearResult);
    if (!options.RejectionMapFile.empty())
      outputs.Add(options.RejectionMapFile, OutputRole::RejectionMap);
    for (const PlannedOutput& extra : options.ExtraOutputs) outputs.Add(extra.Path, extra.Role);
    switch (outputs.Check(frames, described, [&observer] { return observer.CancelRequested(); })) {
      case OutputPlan::Verdict::Passed:
        break;
      case OutputPlan::Verdict::Refused:
        return RunOutcome::Refused;
      case OutputPlan::Verdict::Failed:
        return RunOutcome::Failed;
      case OutputPlan::Verdict::Cancelled:
        return RunOutcome::Cancelled;
    }
    EngineOptions engine;
    engine.Threads = options.Threads > 0 ? options.Threads : AvailableProcessors();
    engine.Band = options.Mode == BandMode::Documented ? ToneBand{} : options.Band;
    engine.Results.Mode = options.Mode;
    engine.Results.FlatHint = options.FlatHint;
    engine.Results.LinearFile = options.LinearFile;
    engine.Results.RejectionMapFile = options.RejectionMapFile;
    // The header reads cards from the first frame, so it is built only when a linear or rejection
    // file will carry it.
    if (!options.LinearFile.empty() || !options.RejectionMapFile.empty())
      engine.Results.Header = HeaderOf(frames, op);
    EngineSummary found;
    engine.Summary = &found;
    const RunOutcome outcome =
        CombineCheckedFrames(frames, described, op, resultFile, observer, engine);
    // Copied for a cancelled run too; if the engine throws, the caller's summary keeps what it
    // had.
    summary.Band = found.Band;
    summary.Flat = found.Flat;
    summary.RejectedSamples = found.RejectedSamples;
    summary.Samples = found.Samples;
    return outcome;
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so its handler has to stand first to give this
    // message.
    ShowMessage("Pro vysledny obrazek " + std::to_string(width) + " x " + std::to_string(height) +
                " neni dost pameti.");
    return RunOutcome::Failed;
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    return RunOutcome::Failed;
  }
}

}  // namespace framestack
