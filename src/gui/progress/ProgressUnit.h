// The progress window: a gauge from 0 to 100, what runs and how long it takes, and Cancel.
#pragma once

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>

#include "gui/progress/RunGate.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace framestack::gui {

class TProgressForm : public QWidget {
  Q_OBJECT

 public:
  explicit TProgressForm(QWidget* parent = nullptr);

  QProgressBar* Gauge() const { return gauge_; }
  QPushButton* CancelButton() const { return cancelButton_; }
  QLabel* InfoLabel() const { return infoLabel_; }
  const std::shared_ptr<TRunGate>& Gate() const { return gate_; }

  // The gate of the window that starts the runs.
  void UseGate(std::shared_ptr<TRunGate> gate) { gate_ = std::move(gate); }

  // A run begins: its name and frame count; the clock starts. An aligning run aligns its
  // frames first: the gauge gives each phase its share of the run.
  void BeginRun(const QString& operation, int frames, bool aligning = false);
  // A combine run's result size is known: it works in strips.
  void SetStrips(int strips);
  // An aligning combine: done of total frames aligned, shown on the gauge until the strips.
  void SetAlignment(int done, int total);
  // Shows the window; the gauge keeps what the run has reached (0 at its start).
  void ShowForRun();
  // The run's own gauge (the combine's strips, Normalise's frames), kept within 0 to 100; in
  // a run it never goes back.
  void SetProgress(int percent);
  // The seconds the run still needs, from the rate of its current phase; negative while
  // unknown.
  double SecondsLeft() const;
  // The clock in milliseconds the estimate reads (tests step it by hand).
  void SetClock(std::function<qint64()> clock) { clock_ = std::move(clock); }
  // The run is over: the window hides and closing it no longer asks.
  void EndRun();
  bool RunGoing() const { return runGoing_; }
  // The program is ending: the window closes without asking (the run is cancelled anyway).
  void AllowClosing() { closingDown_ = true; }
  // The question "cancel the run?" while it is on screen.
  QMessageBox* CancelQuestion() const { return cancelQuestion_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void CancelButtonClick();

 private:
  void AskToCancel();
  void UpdateInfo();
  // fraction (0 to 1) of the phase that starts at start and takes weight of the run.
  void EnterPhase(double start, double weight);
  void SetPhaseFraction(double fraction);
  qint64 Now() const;

  QProgressBar* gauge_;
  QLabel* infoLabel_;
  QPushButton* cancelButton_;
  QTimer* clockTimer_;
  QPointer<QMessageBox> cancelQuestion_;
  std::shared_ptr<TRunGate> gate_ = std::make_shared<TRunGate>();
  QElapsedTimer elapsed_;
  QString operation_;
  int frames_ = 0;
  int strips_ = 0;
  int aligned_ = -1;  // frames aligned while the alignment phase is on, else -1
  bool aligning_ = false;
  // The current phase: where it starts on the gauge (0 to 1), its share, when it began (ms)
  // and how far it is.
  double phaseStart_ = 0;
  double phaseWeight_ = 1;
  qint64 phaseBegan_ = 0;
  double phaseFraction_ = 0;
  std::function<qint64()> clock_;
  bool runGoing_ = false;
  bool closingDown_ = false;
};

// "m:ss" (or "h:mm:ss") for a duration in seconds.
QString FormatDuration(qint64 seconds);

}  // namespace framestack::gui
