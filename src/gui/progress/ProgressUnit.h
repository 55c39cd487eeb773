// The progress window: a gauge from 0 to 100, what runs and how long it takes, and Cancel.
#pragma once

#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QWidget>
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

  // A run begins: its name and frame count; the clock starts.
  void BeginRun(const QString& operation, int frames);
  // A combine run's result size is known: it works in strips.
  void SetStrips(int strips);
  // An aligning combine: done of total frames aligned, shown on the gauge until the strips.
  void SetAlignment(int done, int total);
  // Shows the window with the gauge at 0.
  void ShowForRun();
  // The gauge, kept within 0 to 100.
  void SetProgress(int percent);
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

  QProgressBar* gauge_;
  QLabel* infoLabel_;
  QPushButton* cancelButton_;
  QTimer* clock_;
  QPointer<QMessageBox> cancelQuestion_;
  std::shared_ptr<TRunGate> gate_ = std::make_shared<TRunGate>();
  QElapsedTimer elapsed_;
  QString operation_;
  int frames_ = 0;
  int strips_ = 0;
  int aligned_ = -1;  // frames aligned while the alignment phase is on, else -1
  bool runGoing_ = false;
  bool closingDown_ = false;
};

// "m:ss" (or "h:mm:ss") for a duration in seconds.
QString FormatDuration(qint64 seconds);

}  // namespace framestack::gui
