/*
 * Registers the calibration options, turns their texts into the core's options, and calibrates a
 * combine's lights before they are combined. AddCalibrationOptions only stores texts;
 * ApplyCalibrationArguments resolves them after parsing, and CalibrateForCombine calls it before
 * handing the frames to the core. Both return nullopt to go on or an exit status to stop: 2 for a
 * wrong combination of options, 1 for a failure.
 */
#include "cli/CalibrationOptions.h"

#include "cli/Terminal.h"
#include "core/base/Catalogue.h"
#include "core/io/IOGraphics.h"

namespace framestack::cli {

void AddCalibrationOptions(CLI::App& command, CalibrationArguments& args) {
  command.add_option("--bias,--biases", args.bias,
                     "Master bias taken away from every light, or a folder or @LIST of bias frames");
  command.add_option("--dark,--darks", args.dark,
                     "Master dark taken away from every light, or a folder or @LIST of dark frames");
  command.add_option("--flat,--flats", args.flat,
                     "Master flat every light is divided by, or a folder or @LIST of flat frames");
  command.add_option("--dark-flat,--dark-flats", args.darkFlat,
                     "Master dark flat, or a folder or @LIST of dark flats, for flats given as frames");
  command.add_option("--dark-scale", args.darkScale, "How the dark is scaled: none, exposure or auto")
      ->check(CLI::IsMember({"auto", "exposure", "none"}))
      ->default_str("none");
  command.add_flag("--cosmetic", args.cosmetic,
                   "Replace hot pixels of the dark and cold pixels of the flat");
}

std::optional<int> ApplyCalibrationArguments(const CalibrationArguments& args,
                                             CalibrateRunOptions& options) {
  const auto source = [](const std::string& text, std::filesystem::path& master,
                         std::vector<std::string>& frames) {
    // An option not given leaves its fields in options untouched and counts as success.
    if (text.empty()) return true;
    const std::optional<CalibrationSource> s = CalibrationSourceOf(text);
    if (!s) return false;
    master = s->Master;
    frames = s->Frames;
    return true;
  };
  // A dark flat only calibrates flats given as frames: said before any folder is read.
  if (!source(args.flat, options.Flat, options.FlatFrames)) return 1;
  // Needs the flat resolved first: only then is it known whether --flat gave frames or one
  // finished master.
  if (!args.darkFlat.empty() && options.FlatFrames.empty()) {
    PrintMessage(Text(Msg::CalDarkFlatNeedsFlatFrames));
    return 2;
  }
  if (!source(args.bias, options.Bias, options.BiasFrames) ||
      !source(args.dark, options.Dark, options.DarkFrames) ||
      !source(args.darkFlat, options.DarkFlat, options.DarkFlatFrames))
    return 1;
  // Any text other than auto or exposure means None; the IsMember check has already limited the
  // choice to three.
  options.Scaling = args.darkScale == "auto"       ? DarkScaling::Auto
                    : args.darkScale == "exposure" ? DarkScaling::Exposure
                                                   : DarkScaling::None;
  options.Cosmetic = args.cosmetic;
  return std::nullopt;
}

std::optional<int> CalibrateForCombine(const CalibrationArguments& args,
                                       std::vector<std::string>& frames,
                                       const std::vector<PlannedOutput>& outputs,
                                       std::unique_ptr<RunTempFolder>& cache, int threads,
                                       RunObserver& observer,
                                       std::shared_ptr<const HeldCalibration>* held) {
  // Any() looks at bias, dark and flat only, so --cosmetic, --dark-scale or --dark-flat alone ends
  // with status 2 instead of being ignored.
  if (!args.Any()) {
    if (args.cosmetic || args.darkScale != "none" || !args.darkFlat.empty()) {
      PrintMessage(Text(Msg::CalOptionsNeedMasters));
      return 2;
    }
    return std::nullopt;
  }
  CalibrateRunOptions options;
  if (const std::optional<int> status = ApplyCalibrationArguments(args, options)) return status;
  options.Threads = threads;
  // The caller owns the folder, because the combine reads the calibrated copies from it after this
  // function has returned.
  cache = std::make_unique<RunTempFolder>();
  // The qualified name picks the core's function, which shares this one's name.
  switch (framestack::CalibrateForCombine(frames, options, outputs, cache->Path(), observer, held)) {
    case RunOutcome::Done:
      return std::nullopt;
    case RunOutcome::Cancelled:
      return InterruptGuard::CancelledStatus();
    case RunOutcome::Refused:
    case RunOutcome::Failed:
      break;
  }
  return 1;
}

}  // namespace framestack::cli
