#include "gui/progress/ProgressUnit.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <cmath>

#include "gui/app/FormFont.h"

namespace framestack::gui {

QString FormatDuration(qint64 seconds) {
  seconds = std::max<qint64>(seconds, 0);
  const qint64 h = seconds / 3600;
  const qint64 m = seconds / 60 % 60;
  const qint64 s = seconds % 60;
  if (h > 0) {
    return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QChar('0')).arg(s, 2, 10, QChar('0'));
  }
  return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QChar('0'));
}

TProgressForm::TProgressForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
      gauge_(new QProgressBar(this)),
      infoLabel_(new QLabel(this)),
      cancelButton_(new QPushButton(tr("Cancel"), this)),
      clockTimer_(new QTimer(this)) {
  setObjectName(QStringLiteral("ProgressForm"));
  setWindowTitle(tr("Computing"));
  setGeometry(267, 599, 947, 118);
  UseFormFont(*this);
  // The closing main window ends the program, whatever this one shows.
  setAttribute(Qt::WA_QuitOnClose, false);

  gauge_->setObjectName(QStringLiteral("Gauge"));
  gauge_->setGeometry(8, 8, 913, 33);
  gauge_->setRange(0, 100);
  gauge_->setValue(0);
  gauge_->setFormat(QStringLiteral("%p%"));
  gauge_->setTextVisible(true);
  gauge_->setAlignment(Qt::AlignCenter);

  infoLabel_->setObjectName(QStringLiteral("InfoLabel"));
  infoLabel_->setGeometry(8, 48, 832, 25);

  cancelButton_->setObjectName(QStringLiteral("CancelButton"));
  cancelButton_->setGeometry(848, 48, 75, 25);
  connect(cancelButton_, &QPushButton::clicked, this, &TProgressForm::CancelButtonClick);

  clockTimer_->setInterval(1000);
  connect(clockTimer_, &QTimer::timeout, this, &TProgressForm::UpdateInfo);
}

namespace {

// The alignment's share of an aligning run: each frame is read whole, searched for stars,
// resampled and kept, about the work of the combine reading it back strip by strip.
constexpr double kAlignmentShare = 0.5;

}  // namespace

qint64 TProgressForm::Now() const {
  if (clock_) return clock_();
  return elapsed_.isValid() ? elapsed_.elapsed() : 0;
}

void TProgressForm::BeginRun(const QString& operation, int frames, bool aligning) {
  operation_ = operation;
  frames_ = frames;
  strips_ = 0;
  aligned_ = -1;
  aligning_ = aligning;
  runGoing_ = true;
  gauge_->setValue(0);
  elapsed_.start();
  clockTimer_->start();
  EnterPhase(0, aligning ? kAlignmentShare : 1);
  UpdateInfo();
}

void TProgressForm::EnterPhase(double start, double weight) {
  phaseStart_ = start;
  phaseWeight_ = weight;
  phaseBegan_ = Now();
  phaseFraction_ = 0;
}

void TProgressForm::SetPhaseFraction(double fraction) {
  phaseFraction_ = std::clamp(fraction, 0.0, 1.0);
  const int value =
      static_cast<int>(std::lround(100 * (phaseStart_ + phaseWeight_ * phaseFraction_)));
  gauge_->setValue(std::clamp(runGoing_ ? std::max(value, gauge_->value()) : value, 0, 100));
  UpdateInfo();
}

double TProgressForm::SecondsLeft() const {
  if (!runGoing_ || phaseFraction_ <= 0 || phaseWeight_ <= 0) return -1;
  const double phaseSeconds = double(Now() - phaseBegan_) / 1000.0;
  const double phaseTotal = phaseSeconds / phaseFraction_;
  // The phases still to come are taken at the current phase's rate for their share.
  const double later = std::max(0.0, 1.0 - phaseStart_ - phaseWeight_);
  return phaseTotal * (1 - phaseFraction_) + phaseTotal * later / phaseWeight_;
}

void TProgressForm::SetStrips(int strips) {
  strips_ = strips;
  aligned_ = -1;
  // The combine begins: the alignment, if any, is over.
  if (aligning_ && phaseStart_ == 0) EnterPhase(kAlignmentShare, 1 - kAlignmentShare);
  UpdateInfo();
}

void TProgressForm::SetAlignment(int done, int total) {
  aligned_ = done;
  SetPhaseFraction(total > 0 ? double(std::clamp(done, 0, total)) / total : 0);
}

void TProgressForm::ShowForRun() {
  if (!runGoing_) gauge_->setValue(0);
  UpdateInfo();
  show();
  raise();
}

void TProgressForm::SetProgress(int percent) {
  if (!runGoing_) {
    gauge_->setValue(std::clamp(percent, 0, 100));
    UpdateInfo();
    return;
  }
  // The run's own gauge counts the phase it is in: the combine's strips after an alignment.
  if (aligning_ && phaseStart_ == 0) EnterPhase(kAlignmentShare, 1 - kAlignmentShare);
  SetPhaseFraction(std::clamp(percent, 0, 100) / 100.0);
}

void TProgressForm::EndRun() {
  runGoing_ = false;
  clockTimer_->stop();
  if (cancelQuestion_) cancelQuestion_->close();
  hide();
}

void TProgressForm::UpdateInfo() {
  if (operation_.isEmpty()) {
    infoLabel_->clear();
    return;
  }
  QString text = tr("%1: %2 frames").arg(operation_).arg(frames_);
  if (aligned_ >= 0) text += tr(", aligning: %1 of %2 frames").arg(aligned_).arg(frames_);
  if (strips_ > 0) text += tr(", %1 strips").arg(strips_);
  const qint64 seconds = elapsed_.isValid() ? elapsed_.elapsed() / 1000 : 0;
  text += tr(" \u2014 elapsed %1").arg(FormatDuration(seconds));
  if (runGoing_ && gate_->CancelRequested()) {
    infoLabel_->setText(text + tr(", cancelling\u2026"));
    return;
  }
  const double left = SecondsLeft();
  if (left >= 0 && gauge_->value() < 100) {
    text += tr(", about %1 left").arg(FormatDuration(static_cast<qint64>(left + 0.5)));
  }
  infoLabel_->setText(text);
}

void TProgressForm::CancelButtonClick() {
  gate_->RequestCancel();
  // The run stops at the end of its strip or frame (an aligning one after its frame): say so
  // meanwhile.
  UpdateInfo();
}

void TProgressForm::AskToCancel() {
  if (cancelQuestion_) {
    cancelQuestion_->raise();
    return;
  }
  // Shown without a nested event loop, so the run's strips keep arriving meanwhile.
  auto* box =
      new QMessageBox(QMessageBox::Question, windowTitle(), tr("Cancel the running operation?"),
                      QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName(QStringLiteral("CancelRunQuestion"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::finished, this, [this](int answer) {
    if (answer == QMessageBox::Yes && runGoing_) {
      gate_->RequestCancel();
      UpdateInfo();
    }
  });
  cancelQuestion_ = box;
  box->show();
}

void TProgressForm::closeEvent(QCloseEvent* event) {
  // A run never goes on unseen: the window stays until the run has ended.
  if (runGoing_ && !closingDown_) {
    event->ignore();
    AskToCancel();
    return;
  }
  QWidget::closeEvent(event);
}

void TProgressForm::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    if (runGoing_) {
      AskToCancel();
    } else {
      hide();
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace framestack::gui
