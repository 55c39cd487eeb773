/*
 * Turns the calibration choice into core options and runs the calibration ahead of a combine.
 * CalibrateForRun builds the options, adds the thread count and the place for master notes, then
 * calls CalibrateForCombine with an observer that forwards cancel requests and reports the first
 * start once. The outcome goes back to the caller unchanged.
 */
#include "gui/run/CalibrationStep.h"

#include <cstdint>

#include "gui/app/Paths.h"

namespace framestack::gui {

namespace {

// Only the cancel request reaches the masters' and the calibration's runs, and the start of
// the first of them once its checks have passed: the windows show the combine that follows.
class CancelOnly : public RunObserver {
 public:
  // Keeps references, so run and started must outlive this object.
  CancelOnly(RunObserver& run, const std::function<void()>& started) : run_(run), started_(started) {}
  bool CancelRequested() override { return run_.CancelRequested(); }
  void RunStarted(std::int32_t, std::int32_t) override {
    if (started_ && !said_) started_();
    said_ = true;
  }

 private:
  RunObserver& run_;
  const std::function<void()>& started_;
  bool said_ = false;
};

// One file is a finished master, several are frames to build one from; an empty group leaves both
// targets untouched.
void Fill(const QStringList& files, std::filesystem::path& master, std::vector<std::string>& frames) {
  if (files.size() == 1) {
    master = LocalPath(files.front());
    return;
  }
  for (const QString& file : files) frames.push_back(LocalPath(file));
}

}  // namespace

CalibrateRunOptions CalibrationOptionsFor(const TCalibrationChoice& choice,
                                          const std::filesystem::path& masterCache) {
  CalibrateRunOptions options;
  Fill(choice.Bias, options.Bias, options.BiasFrames);
  Fill(choice.Dark, options.Dark, options.DarkFrames);
  Fill(choice.Flat, options.Flat, options.FlatFrames);
  // Depends on the flats being filled in first: a single flat file leaves FlatFrames empty, and
  // the dark flats are then ignored.
  if (!options.FlatFrames.empty()) Fill(choice.DarkFlat, options.DarkFlat, options.DarkFlatFrames);
  // Any other text, an empty one included, means no scaling.
  options.Scaling = choice.DarkScale == QStringLiteral("auto")       ? DarkScaling::Auto
                    : choice.DarkScale == QStringLiteral("exposure") ? DarkScaling::Exposure
                                                                     : DarkScaling::None;
  options.Cosmetic = choice.Cosmetic;
  options.MasterCache = masterCache;
  return options;
}

RunOutcome CalibrateForRun(const TCalibrationChoice& choice, std::vector<std::string>& frames,
                           const std::vector<PlannedOutput>& outputs,
                           const std::filesystem::path& cache, int threads, RunObserver& observer,
                           std::vector<MasterNote>* masters, const std::function<void()>& started,
                           std::shared_ptr<const HeldCalibration>* held) {
  CalibrateRunOptions options = CalibrationOptionsFor(
      choice, choice.MasterCache.isEmpty() ? std::filesystem::path()
                                           : std::filesystem::path(LocalPath(choice.MasterCache)));
  options.Threads = threads;
  options.Masters = masters;
  CancelOnly quiet(observer, started);
  // The cancel request also stops the check of the outputs against the inputs.
  return CalibrateForCombine(frames, options, outputs, cache, quiet, held);
}

}  // namespace framestack::gui
