#include "gui/run/RunControl.h"

#include <QFile>
#include <QThread>
#include <exception>

#include "core/base/Messages.h"
#include "core/run/NormaliseRun.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/progress/RunGate.h"
#include "gui/result/ImageUnit.h"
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
                        const std::filesystem::path& output, const StackingOptions& options) {
  // A second run would share the first one's working state; it does not start, so it leaves
  // the running one's cancel request alone.
  if (running_) return;
  gate_->ClearCancel();
  const bool combine = op != nullptr;
  running_ = true;
  resultShownForRun_ = false;
  runResultFile_ =
      combine ? QFile::decodeName((output / op->ResultFileName).string().c_str()) : QString();
  runName_ = combine ? QString::fromLatin1(op->Name) : QStringLiteral("Normalise");
  if (progressForm_) progressForm_->BeginRun(runName_, int(frames.size()));
  // Normalise shows its window before it looks at the selection; a combine run only once
  // its frames have passed the checks.
  if (!combine && progressForm_) progressForm_->ShowForRun();

  auto observer = std::make_shared<TWindowObserver>(this, combine, gate_);
  QThread* worker = QThread::create([observer, op, frames = std::move(frames), output, options] {
    RunOutcome outcome = RunOutcome::Failed;
    try {
      outcome = op ? StackingRun(frames, *op, output, *observer, options)
                   : NormaliseRun(frames, output, *observer);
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
  if (imageForm_ && resultShownForRun_) imageForm_->SetRunProgress(percent);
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

void TRunControl::RunEnded(RunOutcome outcome) {
  if (progressForm_) progressForm_->EndRun();
  if (imageForm_ && resultShownForRun_) {
    imageForm_->RunEnded(outcome == RunOutcome::Done, outcome == RunOutcome::Cancelled,
                         runResultFile_);
  }
  running_ = false;
  resultShownForRun_ = false;
  emit Ended(outcome);
}

}  // namespace framestack::gui
