#include "gui/run/RunControl.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QThread>
#include <exception>

#include "core/base/Messages.h"
#include "core/base/TempFiles.h"
#include "core/run/NormaliseRun.h"
#include "gui/app/MessageLog.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/progress/RunGate.h"
#include "gui/result/ImageUnit.h"
#include "gui/result/LinearResult.h"
#include "gui/run/CalibrationStep.h"
#include "gui/run/WindowObserver.h"

namespace framestack::gui {

TRunControl::TRunControl(QObject* parent) : QObject(parent), gate_(std::make_shared<TRunGate>()) {}

TRunControl::~TRunControl() {
  Stop();
}

void TRunControl::Stop() {
  if (!worker_) return;
  // The run stops at its next strip or frame; its queued calls die with this object.
  gate_->RequestCancel();
  gate_->Abandon();
  worker_->wait();
  delete worker_.data();
}

void TRunControl::UseWindows(TProgressForm* progressForm, TImageForm* imageForm) {
  progressForm_ = progressForm;
  imageForm_ = imageForm;
  if (progressForm_) progressForm_->UseGate(gate_);
}

void TRunControl::Start(const CombineOperation* op, std::vector<std::string> frames,
                        const std::filesystem::path& output, const StackingOptions& options,
                        const TCalibrationChoice& calibration) {
  // A second run would share the first one's working state; it does not start, so it leaves
  // the running one's cancel request alone.
  if (running_) return;
  gate_->ClearCancel();
  const bool combine = op != nullptr;
  running_ = true;
  resultShownForRun_ = false;
  runResultFiles_.clear();
  if (combine) {
    runResultFiles_ << QFile::decodeName((output / op->ResultFileName).string().c_str());
    if (!options.LinearFile.empty())
      runResultFiles_ << QFile::decodeName(options.LinearFile.string().c_str());
  }
  // The result window re-tones the result before its tone step: the run hands it over in
  // memory, whether or not the user asked for a linear file too.
  StackingOptions runOptions = options;
  runOptions.HoldLinear = combine;
  // The operation's name as its button shows it.
  runName_ = combine ? QCoreApplication::translate("framestack::gui::TMainForm", op->Name)
                     : QCoreApplication::translate("framestack::gui::TMainForm", "Normalise");
  runFrames_ = int(frames.size());
  runOutput_ = QFile::decodeName(output.string().c_str());
  QStringList framePaths;
  for (const std::string& frame : frames) framePaths << QFile::decodeName(frame.c_str());
  TMessageLog::Instance().BeginRun(framePaths);
  // Whatever the result window showed belongs to an earlier run.
  if (imageForm_) imageForm_->ResetForRun();
  if (progressForm_)
    progressForm_->BeginRun(runName_, runFrames_, combine && options.Alignment.Enabled);
  // Normalise shows its window before it looks at the selection; a combine run only once
  // its frames have passed the checks.
  if (!combine && progressForm_) progressForm_->ShowForRun();

  auto observer = std::make_shared<TWindowObserver>(this, combine, gate_);
  const TCalibrationChoice calibrate = combine ? calibration : TCalibrationChoice{};
  QThread* worker = QThread::create([observer, op, frames = std::move(frames), output,
                                     options = std::move(runOptions), calibrate]() mutable {
    RunOutcome outcome = RunOutcome::Failed;
    try {
      if (op) {
        // Calibrated lights are physical values: the run combines them so, from its private
        // folder, which goes with the run.
        std::unique_ptr<RunTempFolder> calibrated;
        if (calibrate.Any()) {
          options.Values = SampleDomain::Physical;
          std::vector<PlannedOutput> planned = options.ExtraOutputs;
          planned.push_back({output / op->ResultFileName, OutputRole::Result});
          if (!options.LinearFile.empty())
            planned.push_back({options.LinearFile, OutputRole::LinearResult});
          if (!options.RejectionMapFile.empty())
            planned.push_back({options.RejectionMapFile, OutputRole::RejectionMap});
          calibrated = std::make_unique<RunTempFolder>();
          std::vector<MasterNote> masters;
          std::shared_ptr<const HeldCalibration> held;
          outcome = CalibrateForRun(calibrate, frames, planned, calibrated->Path(),
                                    options.Threads, *observer, &masters,
                                    [&observer] { observer->CalibrationStarted(); },
                                    options.MayCalibrateOnRead() ? &held : nullptr);
          if (!masters.empty()) observer->MastersReady(std::move(masters));
          if (outcome != RunOutcome::Done) {
            observer->Ended(outcome);
            return;
          }
          options.Calibration = held;
        }
        StackingSummary summary;
        outcome = StackingRun(frames, *op, output, *observer, options, summary);
        HeldLinearResult& held = summary.Linear;
        if (outcome == RunOutcome::Done && !held.Values.empty())
          observer->ResultHeld(std::make_shared<const TLinearResult>(
                                   held.Width, held.Height, held.Channels, std::move(held.Values)),
                               summary.Band, options.Mode == BandMode::FromImage);
      } else {
        outcome = NormaliseRun(frames, output, *observer);
      }
    } catch (const std::exception& error) {
      ShowMessage(error.what());
    } catch (...) {
      ShowMessage("Unknown error");
    }
    observer->Ended(outcome);
  });
  worker_ = worker;
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void TRunControl::RunStartedOnWindows(int width, int height, bool combine) {
  if (combine && imageForm_) {
    imageForm_->ShowForRun(width, height, runName_);
    resultShownForRun_ = true;
  }
  if (progressForm_) {
    if (combine) progressForm_->SetStrips(height / StripHeight);
    progressForm_->ShowForRun();
  }
}

void TRunControl::StripOnWindows(int firstRow, const QImage& rows) {
  if (imageForm_) imageForm_->Image()->DrawRows(firstRow, rows);
  emit StripShown(firstRow, rows.height());
}

void TRunControl::ProgressOnWindows(int percent) {
  if (progressForm_) progressForm_->SetProgress(percent);
  if (imageForm_ && resultShownForRun_)
    imageForm_->SetRunProgress(progressForm_ ? progressForm_->Gauge()->value() : percent);
  emit ProgressReported(percent);
}

void TRunControl::AlignmentOnWindows(int done, int total) {
  if (!progressForm_) {
    emit AlignmentReported(done, total);
    return;
  }
  // The frames are aligned before the result's size is known: the window shows that phase.
  if (!progressForm_->isVisible()) progressForm_->ShowForRun();
  progressForm_->SetAlignment(done, total);
  emit AlignmentReported(done, total);
}

QString TRunControl::EndLine(RunOutcome outcome) const {
  const bool combine = !runResultFiles_.isEmpty();
  switch (outcome) {
    case RunOutcome::Done:
      return combine ? tr("%1: finished, saved as %2.")
                           .arg(runName_, runResultFiles_.join(QStringLiteral(", ")))
                     : tr("%1: finished, %2 frames written into %3.")
                           .arg(runName_)
                           .arg(runFrames_)
                           .arg(QDir::toNativeSeparators(runOutput_));
    case RunOutcome::Cancelled:
      return combine ? tr("%1: cancelled, nothing was saved.").arg(runName_)
                     : tr("%1: cancelled; the frames written so far stay in %2.")
                           .arg(runName_, QDir::toNativeSeparators(runOutput_));
    case RunOutcome::Refused:
      return tr("%1: not started.").arg(runName_);
    case RunOutcome::Failed:
      break;
  }
  return tr("%1: failed.").arg(runName_);
}

void TRunControl::HoldResultOnWindows(std::shared_ptr<const TLinearResult> linear,
                                      const ToneBand& band, bool fromImage) {
  if (imageForm_ && resultShownForRun_) imageForm_->HoldLinearResult(std::move(linear), band, fromImage);
}

void TRunControl::CalibrationOnWindows() {
  // Masters of many frames take a while: the run is in sight, and can be cancelled, from
  // the start, as an aligning run is.
  if (progressForm_ && !progressForm_->isVisible()) progressForm_->ShowForRun();
}

void TRunControl::MastersOnWindows(const std::vector<MasterNote>& notes) {
  for (const MasterNote& note : notes)
    if (const std::string text = MasterNoteText(note); !text.empty())
      TMessageLog::Instance().Add(
          note.Source == MasterSource::BuiltNotKept ? TSeverity::Warning : TSeverity::Info,
          QString::fromStdString(text));
  emit MastersReported(notes);
}

void TRunControl::RunEnded(RunOutcome outcome) {
  if (progressForm_) progressForm_->EndRun();
  if (imageForm_ && resultShownForRun_) {
    imageForm_->RunEnded(outcome == RunOutcome::Done, outcome == RunOutcome::Cancelled,
                         runResultFiles_);
  }
  running_ = false;
  resultShownForRun_ = false;
  TMessageLog& log = TMessageLog::Instance();
  log.EndRun();
  log.Add(outcome == RunOutcome::Done || outcome == RunOutcome::Cancelled ? TSeverity::Info
                                                                          : TSeverity::Error,
          EndLine(outcome));
  emit Ended(outcome);
}

}  // namespace framestack::gui
