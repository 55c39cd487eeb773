// The progress window: a gauge from 0 to 100 and a Cancel button.
#pragma once

#include <QWidget>
#include <atomic>

class QProgressBar;
class QPushButton;

namespace framestack::gui {

// Set by Cancel, cleared as the first action of every operation, read by the run after each
// strip or frame. Atomic because the run polls it from its worker thread.
extern std::atomic<bool> CancelRequested;

class TProgressForm : public QWidget {
  Q_OBJECT

 public:
  explicit TProgressForm(QWidget* parent = nullptr);

  QProgressBar* Gauge() const { return gauge_; }
  QPushButton* CancelButton() const { return cancelButton_; }

  // Shows the window with the gauge at 0.
  void ShowForRun();

 private slots:
  void CancelButtonClick();

 private:
  QProgressBar* gauge_;
  QPushButton* cancelButton_;
};

}  // namespace framestack::gui
