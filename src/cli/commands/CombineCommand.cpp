// average | median | sigma-clipping | sigma-median-clipping: the combine runs from the
// command line, with a progress bar, Ctrl-C as cancel and an optional 8-bit PNG preview.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/AlignOptions.h"
#include "cli/CalibrationOptions.h"
#include "cli/ColourOptions.h"
#include "cli/commands/Commands.h"
#include "cli/PreviewPng.h"
#include "cli/Terminal.h"
#include "core/base/Messages.h"
#include "core/base/WorkerPool.h"
#include "core/run/MasterRun.h"
#include "core/run/RunOptions.h"
#include "core/run/StackingRun.h"
#include "core/stats/RobustStretch.h"

namespace framestack::cli {
namespace {

// Keeps the 8-bit view of every finished strip, as the result window shows it.
class PreviewObserver : public TerminalObserver {
 public:
  // Without keepPreview no buffer is allocated and WantsStrips answers false, so the observer only
  // draws progress.
  PreviewObserver(std::string label, bool quiet, bool keepPreview)
      : TerminalObserver(std::move(label), quiet), keep_(keepPreview) {}
  // Must come before the first StripFinished, which copies into the buffer sized here. A 4000 x
  // 3000 result takes 36,000,000 bytes; rows no strip has filled stay black.
  void RunStarted(std::int32_t width, std::int32_t height) override {
    width_ = width;
    height_ = height;
    if (keep_) rgb_.assign(std::size_t(width) * std::size_t(height) * 3, 0);
  }
  void StripFinished(const ResultStrip& strip) override {
    if (!keep_) return;
    // Strips are whole rows, placed by their first row: with width 100, a strip from row 8 starts
    // at byte 8 * 100 * 3 = 2400. Each finds its own place, so their order does not matter.
    std::uint8_t* out = rgb_.data() + std::size_t(strip.FirstRow) * std::size_t(width_) * 3;
    std::copy(strip.DisplayRGB.begin(), strip.DisplayRGB.end(), out);
  }
  bool WantsStrips() const override { return keep_; }
  const std::vector<std::uint8_t>& Rgb() const { return rgb_; }
  std::int32_t Width() const { return width_; }
  std::int32_t Height() const { return height_; }

 private:
  bool keep_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<std::uint8_t> rgb_;
};

// The brightness band and the files beside the result: options of their own, parsed into
// the run's options and reported after it.
struct ResultArguments {
  std::string band = "3000:9000";
  std::string gamma = "2.2";
  std::string target = "0.25";
  // Lets ApplyResultOptions tell a typed --target from the default text.
  CLI::Option* targetOption = nullptr;
  std::string linear;
  std::string rejectionMap;
  std::string values = "documented";
  std::string debayer = "rcd";
  std::string bayer;
  std::string whiteBalance = "camera";
  // A tuned rejection; any of these makes the run physical.
  std::string kappa, passes, scaling, scale = "mad", weights;
  std::string select;
  std::vector<std::string> rejectionMaps;
};

// Each check here judges one text alone, and an empty string from it means accepted. Rules that
// join several options wait for ApplyResultOptions, when all of them have been parsed. The fields
// must hold their defaults already, because capture_default_str copies them into the help.
void AddResultOptions(CLI::App& command, ResultArguments& args) {
  command.add_option("--band", args.band, "Brightness band LOW:HIGH, or auto: from the image")
      ->check([](const std::string& text) { return BandTextProblem(text); })
      ->capture_default_str();
  command.add_option("--gamma", args.gamma, "Gamma of the stretch (> 0)")
      ->check([](const std::string& text) { return GammaTextProblem(text); })
      ->capture_default_str();
  args.targetOption =
      command
          .add_option("--target", args.target,
                      "With --band auto: where the sky (the median) shows, 0 < T < 1")
          ->check([](const std::string& text) { return ParseTargetArgument(text).Error; })
          ->capture_default_str();
  command.add_option("--linear", args.linear,
                     "Also write the combined image before the tone step as 32-bit float FITS");
  command.add_option("--rejection-map", args.rejectionMap,
                     "Also write per pixel and channel how many samples the clipping removed "
                     "or replaced, as 16-bit FITS (sigma-clipping, sigma-median-clipping)");
  command.add_option("--values", args.values,
                     "documented: the 16-bit samples; physical: the values the files mean, "
                     "combined in 32-bit float")
      ->check(CLI::IsMember({"documented", "physical"}))
      ->capture_default_str();
  AddColourOptions(command, args.debayer, args.bayer, args.whiteBalance);
  // Rejection you can tune: each of these implies --values physical.
  command.add_option("--kappa", args.kappa,
                     "Clipping bounds K or LOW:HIGH deviations below and above the centre "
                     "(default 1:1; clipping methods; implies --values physical)");
  command.add_option("--passes", args.passes,
                     "Clipping passes N (1 to 100) or converge: until a pass rejects nothing, "
                     "at most 100, while more than 3 samples are kept (default 3)");
  command.add_option("--scaling", args.scaling,
                     "Match every frame to the first before combining (implies --values "
                     "physical)")
      ->check(CLI::IsMember({"none", "additive", "multiplicative", "additive+scale",
                             "multiplicative+scale"}));
  // Has a default, so giving --scale alone does not turn the run into a tuned one; it is read only
  // when another option has done so.
  command.add_option("--scale", args.scale, "The scale estimator of --scaling ...+scale")
      ->check(CLI::IsMember({"mad", "ikss"}))
      ->capture_default_str();
  command.add_option("--weights", args.weights,
                     "Weighted mean: none, noise (inverse variance of the background), exposure "
                     "(EXPTIME/EXPOSURE), quality (noise's weight over FWHM squared) or "
                     "FILE.json {\"frame\": weight} (implies --values physical; not median)");
  command.add_option("--select", args.select,
                     "Stack only the frames whose quality figures pass: fwhm<3.2, stars>50, "
                     "roundness>0.8, background<N, noise<N, best:80%fwhm, best:20stars, "
                     "several joined with commas (see measure)");
  // Takes exactly two names, so that the frames written after them are left for FRAME.
  command.add_option("--rejection-maps", args.rejectionMaps,
                     "LOW.fits HIGH.fits: samples rejected below and above, per pixel and "
                     "channel (clipping methods; implies --values physical)")
      ->expected(2)
      ->allow_extra_args(false);
}

// Throws CLI::ValidationError for a text or a combination the run cannot take.
void ApplyResultOptions(const ResultArguments& args, const CombineOperation& op,
                        StackingOptions& options) {
  // Also sets options.Mode from the band text, which the --target test below depends on. An empty
  // Option in the answer means that both texts were accepted.
  if (const ToneTextProblem problem = ApplyToneTexts(args.band, args.gamma, options);
      !problem.Option.empty())
    throw CLI::ValidationError(problem.Option, problem.Reason);
  // Whether --target was given at all is the command line's to know.
  if (args.targetOption && args.targetOption->count() > 0 && options.Mode != BandMode::FromImage)
    throw CLI::ValidationError("--target", Text(Msg::CliTargetNeedsAuto));
  options.StretchTarget = ParseTargetArgument(args.target).Target;
  options.FlatHint = "--band auto";
  options.LinearFile = args.linear;
  options.RejectionMapFile = args.rejectionMap;
  options.Values = args.values == "physical" ? SampleDomain::Physical : SampleDomain::Documented;
  options.Prepare = ColourOptions(args.debayer, args.bayer, args.whiteBalance);
  if (!args.select.empty()) {
    // Filled by the parser when it returns nothing, and shown as the reason of the usage error.
    std::string problem;
    std::optional<FrameSelection> selection = ParseSelection(args.select, problem);
    if (!selection) throw CLI::ValidationError("--select", problem);
    options.Selection = std::move(selection);
  }
  // A clipping method without ReducePixel has no way to combine the 16-bit samples, so it takes
  // the tuned branch even when no tuning option was given, and runs with the default rule.
  const bool onlyPhysical = RejectionMethodOf(op) && op.ReducePixel == nullptr;
  if (onlyPhysical || !args.kappa.empty() || !args.passes.empty() || !args.scaling.empty() ||
      !args.weights.empty() || !args.rejectionMaps.empty()) {
    // Average and median reject nothing and cannot take bounds or passes. The error names --kappa
    // if that was given, otherwise --passes: median --passes 5 is refused under --passes.
    if ((!args.kappa.empty() || !args.passes.empty()) && !RejectionMethodOf(op))
      throw CLI::ValidationError(args.kappa.empty() ? "--passes" : "--kappa",
                                 Text(Msg::RejOnlyClippingTakesIt, op.Command));
    // Starts from the core's defaults; only the texts that were given replace a value, so --kappa
    // alone keeps the default passes.
    TunedRejection tuning;
    std::string problem;
    if (!args.kappa.empty()) {
      const auto kappa = ParseKappaText(args.kappa, problem);
      if (!kappa) throw CLI::ValidationError("--kappa", problem);
      tuning.Rule.KappaLow = kappa->first;
      tuning.Rule.KappaHigh = kappa->second;
    }
    if (!args.passes.empty()) {
      const auto passes = ParsePassesText(args.passes, problem);
      if (!passes) throw CLI::ValidationError("--passes", problem);
      tuning.Rule.Passes = *passes;
    }
    // Dereferenced without a test because the option's IsMember check has limited the text to
    // known names.
    if (!args.scaling.empty()) tuning.Scaling = *ParseScaling(args.scaling);
    tuning.Estimator = args.scale == "ikss" ? ScaleEstimator::Ikss : ScaleEstimator::Mad;
    if (!args.weights.empty()) {
      const auto weights = ParseWeights(args.weights);
      if (!weights)
        throw CLI::ValidationError("--weights", Text(Msg::RejWeightsBad, args.weights));
      tuning.Weights = *weights;
      if (weights->Kind == WeightKind::File) {
        // Read while the options are being checked, so an unreadable weights file is a usage error
        // before any frame is combined.
        const auto file = ReadWeightsFile(weights->File, problem);
        if (!file) throw CLI::ValidationError("--weights", problem);
        tuning.FileWeights = *file;
      }
    }
    // The option takes two names or is absent, so the size is 2 or 0: the first is the low map,
    // the second the high one.
    if (args.rejectionMaps.size() == 2) {
      tuning.LowMapFile = args.rejectionMaps[0];
      tuning.HighMapFile = args.rejectionMaps[1];
    }
    options.Tuning = tuning;
    // Overrides --values: --kappa 2:3 --values documented still runs on physical values.
    options.Values = SampleDomain::Physical;
  }
  // Comes last because it judges the operation against the options filled in above, including the
  // tuning and the final Values.
  if (const std::optional<OptionProblem> problem = CheckStackingOptions(op, options))
    throw CLI::ValidationError(problem->Option, problem->Usage);
}

// Called only after a finished run, since the figures come from the summary that StackingRun
// fills.
void ReportResults(const ResultArguments& args, const StackingOptions& options,
                   const StackingSummary& summary) {
  if (options.Mode == BandMode::FromImage)
    PrintMessage(Text(Msg::CliBandFromImage, summary.Band.Low, summary.Band.High));
  // --verbose (with the alignment's options) lists a tuned run's frame estimates too.
  if (options.Alignment.Verbose)
    for (const std::string& line : summary.Estimates) PrintMessage(line);
  // The test for samples avoids a division by zero. 1,250 rejected of 100,000 samples print as
  // 1.25.
  if (!args.rejectionMap.empty() && summary.Samples > 0) {
    char share[32];
    std::snprintf(share, sizeof share, "%.2f",
                  100.0 * double(summary.RejectedSamples) / double(summary.Samples));
    PrintMessage(Text(Msg::CliRejectedShare, share, summary.RejectedSamples, summary.Samples));
  }
}

// The callback keeps op and exitCode by reference and runs only during app.parse, so both must
// outlive this call; op may not be a temporary.
void AddCombineCommand(CLI::App& app, int& exitCode, const CombineOperation& op) {
  struct Arguments {
    std::string folder = "results";
    int jobs = 0;
    bool quiet = false;
    std::string preview;
    std::vector<std::string> frames;
    AlignArguments align;
    CalibrationArguments calibration;
    ResultArguments results;
  };
  // Shared with the callback: the options hold references into it, so it has to live until parsing
  // is over.
  auto args = std::make_shared<Arguments>();
  std::string description =
      std::string("Combine frames by ") + op.Name + " into DIR/" + op.ResultFileName;
  if (RejectionMethodOf(op) == RejectionMethod::LinearFitClipping)
    description += " (a pixel with fewer than 15 samples is sigma-clipped instead)";
  // Matches ApplyResultOptions, which forces physical values for a clipping method without
  // ReducePixel.
  if (op.ReducePixel == nullptr) description += "; physical values only";
  auto* command = app.add_subcommand(op.Command, description);
  command->add_option("-o,--output", args->folder, "Results folder DIR (created when missing)")
      ->capture_default_str();
  command
      ->add_option("--jobs", args->jobs,
                   "Threads for the reduction (at least 1; default: all processors)")
      ->check(CLI::Range(1, std::numeric_limits<int>::max()));
  command->add_flag("--quiet", args->quiet, "No progress bar");
  command->add_option("--preview", args->preview,
                      "Also write the 8-bit view of the result as a PNG");
  AddResultOptions(*command, args->results);
  // Not marked as required, so an empty list passes the parser and reaches the callback.
  command->add_option("FRAME", args->frames, "Frames, in list order; the first gives the size");
  AddAlignOptions(*command, args->align, false);
  AddCalibrationOptions(*command, args->calibration);
  command->callback([args, &exitCode, &op] {
    // The steps that can throw a ValidationError come first, before the guard and the observer
    // exist, so wrong usage ends before any frame is calibrated or combined.
    StackingOptions options;
    ApplyResultOptions(args->results, op, options);
    CheckReferenceArgument(args->align, args->frames.size());
    // Covers calibration, the combine and the preview alike; it has to live until CancelledStatus
    // has been read.
    InterruptGuard interrupts;
    PreviewObserver observer(op.Name, args->quiet, !args->preview.empty());
    options.Threads = args->jobs;
    ApplyAlignArguments(args->align, options.Alignment);
    // More threads than this only cost memory and the risk that they cannot be made.
    const int most = std::min(1024, 4 * AvailableProcessors());
    // With 8 processors the limit is 32, and from 256 on it is 1024. The 0 of an absent --jobs
    // passes unchanged.
    if (options.Threads > most) {
      PrintMessage(Text(Msg::CliThreadsLimited, most));
      options.Threads = most;
    }
    // Checked with the result, before anything is computed.
    if (!args->preview.empty())
      options.ExtraOutputs.push_back({args->preview, OutputRole::Preview});
    for (const std::string& notice : FrameTypeNotices(args->frames)) PrintMessage(notice);
    // Calibrated lights are physical values: the run combines them so.
    std::vector<std::string> frames = args->frames;
    // Declared outside the call that fills it, so that the folder with the calibrated copies still
    // exists while StackingRun reads them.
    std::unique_ptr<RunTempFolder> calibrated;
    // Set before MayCalibrateOnRead is asked below, so that its answer is given for the values the
    // run will really use.
    if (args->calibration.Any()) options.Values = SampleDomain::Physical;
    // Outputs gathered for CalibrateForCombine, which checks them against the lights. This has to
    // happen before calibration, because frames may name the cached copies afterwards.
    std::vector<PlannedOutput> planned = options.ExtraOutputs;
    planned.push_back({std::filesystem::path(args->folder) / op.ResultFileName, OutputRole::Result});
    if (!options.LinearFile.empty()) planned.push_back({options.LinearFile, OutputRole::LinearResult});
    if (!options.RejectionMapFile.empty())
      planned.push_back({options.RejectionMapFile, OutputRole::RejectionMap});
    // Three cases follow. Without masters both held and calibrated stay null. With held set,
    // frames are still the lights and are calibrated as they are read. Otherwise frames name the
    // copies in the cache, and their camera balances and shown names must be carried over from the
    // lights.
    std::shared_ptr<const HeldCalibration> held;
    if (const std::optional<int> status =
            CalibrateForCombine(args->calibration, frames, planned, calibrated, options.Threads,
                                observer, options.MayCalibrateOnRead() ? &held : nullptr)) {
      // Ends the line of an open progress bar before leaving with the status of the calibration.
      observer.Finish();
      exitCode = *status;
      return;
    }
    options.Calibration = held;
    // The calibrated copies of camera raw files are balanced as their camera said.
    if (calibrated && !held) KeepCameraBalances(args->frames, frames, options.Prepare);
    // The copies are named as the lights they were made from.
    if (calibrated && !held && frames.size() == args->frames.size())
      for (std::size_t i = 0; i < frames.size(); ++i) options.ShownNames[frames[i]] = args->frames[i];
    StackingSummary summary;
    // Takes frames, not args->frames, since calibration may have replaced the names.
    RunOutcome outcome = StackingRun(frames, op, args->folder, observer, options, summary);
    observer.Finish();
    switch (outcome) {
      case RunOutcome::Done:
        exitCode = 0;
        ReportResults(args->results, options, summary);
        // The preview is written only after a finished run, from the strips the observer kept. If
        // it fails the status is 1, although the combined result has already been reported.
        if (!args->preview.empty() &&
            !WritePreviewPng(args->preview, observer.Rgb(), observer.Width(), observer.Height()))
          exitCode = 1;
        break;
      case RunOutcome::Cancelled:
        exitCode = InterruptGuard::CancelledStatus();
        break;
      case RunOutcome::Refused:
      case RunOutcome::Failed:
        exitCode = 1;
        break;
    }
  });
}

}  // namespace

// All six share exitCode; only the callback of the subcommand that was chosen writes to it.
void AddCombineCommands(CLI::App& app, int& exitCode) {
  AddCombineCommand(app, exitCode, AverageOperation());
  AddCombineCommand(app, exitCode, MedianOperation());
  AddCombineCommand(app, exitCode, SigmaClippingOperation());
  AddCombineCommand(app, exitCode, SigmaMedianClippingOperation());
  AddCombineCommand(app, exitCode, WinsorizedSigmaClippingOperation());
  AddCombineCommand(app, exitCode, LinearFitClippingOperation());
}

}  // namespace framestack::cli
