// One operation at a time on a worker thread, and what the windows show of it.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/run/MasterCache.h"
#include "core/run/StackingRun.h"
#include "gui/options/RunChoices.h"

class QThread;

namespace framestack::gui {

class TImageForm;
class TLinearResult;
class TProgressForm;
class TRunGate;

class TRunControl : public QObject {
  Q_OBJECT

 public:
  explicit TRunControl(QObject* parent = nullptr);
  ~TRunControl() override;

  // The windows the runs show; the progress window's Cancel reaches the run through the gate.
  void UseWindows(TProgressForm* progressForm, TImageForm* imageForm);
  const std::shared_ptr<TRunGate>& Gate() const { return gate_; }
  bool Running() const { return running_; }

  // Starts op (none: Normalise) over frames (full paths) writing into output; nothing when
  // a run is going. A combine with calibration frames calibrates the frames first.
  void Start(const CombineOperation* op, std::vector<std::string> frames,
             const std::filesystem::path& output, const StackingOptions& options,
             const TCalibrationChoice& calibration = {});
  // The windows are going away: the run stops at its next strip or frame, unseen.
  void Stop();

 signals:
  void ProgressReported(int percent);
  void StripShown(int firstRow, int rows);
  void AlignmentReported(int done, int total);
  // A calibrating combine: how each master came to be (made, or kept from an earlier run),
  // once they are all there; also lines of the log.
  void MastersReported(const std::vector<framestack::MasterNote>& notes);
  // After the progress and result windows have shown the end.
  void Ended(framestack::RunOutcome outcome);

 private:
  friend class TWindowObserver;
  void RunStartedOnWindows(int width, int height, bool combine);
  void StripOnWindows(int firstRow, const QImage& rows);
  void ProgressOnWindows(int percent);
  void AlignmentOnWindows(int done, int total);
  void HoldResultOnWindows(std::shared_ptr<const TLinearResult> linear, const ToneBand& band,
                           bool fromImage);
  void CalibrationOnWindows();
  void MastersOnWindows(const std::vector<MasterNote>& notes);
  void RunEnded(RunOutcome outcome);
  // The log's line for the run's end.
  QString EndLine(RunOutcome outcome) const;

  std::shared_ptr<TRunGate> gate_;
  TProgressForm* progressForm_ = nullptr;
  TImageForm* imageForm_ = nullptr;
  QPointer<QThread> worker_;
  bool running_ = false;
  bool resultShownForRun_ = false;
  QString runName_;
  QStringList runResultFiles_;
  int runFrames_ = 0;
  QString runOutput_;
};

}  // namespace framestack::gui
