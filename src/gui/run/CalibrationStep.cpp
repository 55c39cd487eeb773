#include "gui/run/CalibrationStep.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>

#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"
#include "core/run/CalibrateRun.h"
#include "core/run/MasterRun.h"
#include "gui/app/Paths.h"
#include "gui/main/NaturalOrder.h"

namespace framestack::gui {

namespace {

// Only the cancel request reaches the masters' and the calibration's runs: the windows show
// the combine that follows.
class CancelOnly : public RunObserver {
 public:
  explicit CancelOnly(RunObserver& run) : run_(run) {}
  bool CancelRequested() override { return run_.CancelRequested(); }

 private:
  RunObserver& run_;
};

}  // namespace

std::vector<std::string> GroupFrames(const QString& folder) {
  QStringList names = QDir(folder).entryList(QDir::Files, QDir::NoSort);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const QString& name) {
                               return FindFormat(name.toStdString()) == nullptr;
                             }),
              names.end());
  std::sort(names.begin(), names.end(), NaturalLess);
  std::vector<std::string> frames;
  for (const QString& name : names) frames.push_back(LocalPath(QDir(folder).filePath(name)));
  return frames;
}

RunOutcome CalibrateForRun(const TCalibrationChoice& choice, std::vector<std::string>& frames,
                           const std::vector<PlannedOutput>& outputs,
                           const std::filesystem::path& cache, int threads,
                           RunObserver& observer, std::shared_ptr<const HeldCalibration>* held) {
  // The combine's outputs against the lights themselves, before any light is calibrated.
  {
    OutputPlan plan;
    for (const PlannedOutput& output : outputs) plan.Add(output.Path, output.Role);
    std::vector<TImgRec> described(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) DescribeImage(frames[i], described[i], false);
    switch (plan.Check(frames, described, [&] { return observer.CancelRequested(); })) {
      case OutputPlan::Verdict::Passed:
        break;
      case OutputPlan::Verdict::Cancelled:
        return RunOutcome::Cancelled;
      case OutputPlan::Verdict::Refused:
        return RunOutcome::Refused;
      case OutputPlan::Verdict::Failed:
        return RunOutcome::Failed;
    }
  }
  CancelOnly quiet(observer);
  const std::filesystem::path masters = cache / "masters";
  std::filesystem::create_directories(masters);
  // A group given as a folder becomes a master of the run's own; a file is taken as one.
  RunOutcome outcome = RunOutcome::Done;
  auto master = [&](const QString& given, MasterKind kind, const std::filesystem::path& bias,
                    const std::filesystem::path& darkFlat) -> std::filesystem::path {
    if (given.isEmpty() || outcome != RunOutcome::Done) return {};
    if (!QFileInfo(given).isDir()) return LocalPath(given);
    MasterRunOptions options;
    options.Kind = kind;
    options.Output = masters / MasterFileName(kind);
    options.Bias = bias;
    options.DarkFlat = darkFlat;
    options.Threads = threads;
    outcome = MasterRun(GroupFrames(given), options, quiet);
    return outcome == RunOutcome::Done ? options.Output : std::filesystem::path();
  };
  const std::filesystem::path bias = master(choice.Bias, MasterKind::Bias, {}, {});
  const std::filesystem::path dark = master(choice.Dark, MasterKind::Dark, bias, {});
  // The dark flats matter only to a flat made here.
  const bool flatMade = !choice.Flat.isEmpty() && QFileInfo(choice.Flat).isDir();
  const std::filesystem::path darkFlat =
      flatMade ? master(choice.DarkFlat, MasterKind::DarkFlat, {}, {}) : std::filesystem::path();
  const std::filesystem::path flat = master(choice.Flat, MasterKind::Flat, bias, darkFlat);
  if (outcome != RunOutcome::Done) return outcome;

  CalibrateRunOptions options;
  options.Bias = bias;
  options.Dark = dark;
  options.Flat = flat;
  options.Scaling = choice.DarkScale == QStringLiteral("auto")       ? DarkScaling::Auto
                    : choice.DarkScale == QStringLiteral("exposure") ? DarkScaling::Exposure
                                                                     : DarkScaling::None;
  options.Cosmetic = choice.Cosmetic;
  options.Threads = threads;
  const std::filesystem::path lights = cache / "lights";
  std::filesystem::create_directories(lights);
  std::vector<std::string> calibrated;
  std::shared_ptr<HeldCalibration> kept;
  outcome = held ? CalibrateForCombineRun(frames, options, lights, calibrated, kept, quiet)
                 : CalibrateIntoCache(frames, options, lights, calibrated, quiet);
  if (outcome != RunOutcome::Done) return outcome;
  if (kept)
    *held = std::move(kept);
  else
    frames = calibrated;
  return outcome;
}

}  // namespace framestack::gui
