#include "gui/progress/ProgressUnit.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <algorithm>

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
      cancelButton_(new QPushButton(QStringLiteral("Cancel"), this)),
      clock_(new QTimer(this)) {
  setObjectName(QStringLiteral("ProgressForm"));
  setWindowTitle(QStringLiteral("Computing"));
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

  clock_->setInterval(1000);
  connect(clock_, &QTimer::timeout, this, &TProgressForm::UpdateInfo);
}

void TProgressForm::BeginRun(const QString& operation, int frames) {
  operation_ = operation;
  frames_ = frames;
  strips_ = 0;
  aligned_ = -1;
  runGoing_ = true;
  gauge_->setValue(0);
  elapsed_.start();
  clock_->start();
  UpdateInfo();
}

void TProgressForm::SetStrips(int strips) {
  strips_ = strips;
  aligned_ = -1;
  UpdateInfo();
}

void TProgressForm::SetAlignment(int done, int total) {
  aligned_ = done;
  gauge_->setValue(total > 0 ? std::clamp(done * 100 / total, 0, 100) : 0);
  UpdateInfo();
}

void TProgressForm::ShowForRun() {
  gauge_->setValue(0);
  UpdateInfo();
  show();
  raise();
}

void TProgressForm::SetProgress(int percent) {
  gauge_->setValue(std::clamp(percent, 0, 100));
  UpdateInfo();
}

void TProgressForm::EndRun() {
  runGoing_ = false;
  clock_->stop();
  if (cancelQuestion_) cancelQuestion_->close();
  hide();
}

void TProgressForm::UpdateInfo() {
  if (operation_.isEmpty()) {
    infoLabel_->clear();
    return;
  }
  QString text = QStringLiteral("%1: %2 frames").arg(operation_).arg(frames_);
  if (aligned_ >= 0)
    text += QStringLiteral(", aligning: %1 of %2 frames").arg(aligned_).arg(frames_);
  if (strips_ > 0) text += QStringLiteral(", %1 strips").arg(strips_);
  const qint64 seconds = elapsed_.isValid() ? elapsed_.elapsed() / 1000 : 0;
  text += QStringLiteral(" \u2014 elapsed %1").arg(FormatDuration(seconds));
  const int percent = gauge_->value();
  if (runGoing_ && percent > 0 && percent < 100 && elapsed_.isValid()) {
    const double total = double(elapsed_.elapsed()) * 100.0 / percent;
    const auto left = static_cast<qint64>((total - double(elapsed_.elapsed())) / 1000.0 + 0.5);
    text += QStringLiteral(", about %1 left").arg(FormatDuration(left));
  }
  infoLabel_->setText(text);
}

void TProgressForm::CancelButtonClick() {
  gate_->RequestCancel();
}

void TProgressForm::AskToCancel() {
  if (cancelQuestion_) {
    cancelQuestion_->raise();
    return;
  }
  // Shown without a nested event loop, so the run's strips keep arriving meanwhile.
  auto* box = new QMessageBox(QMessageBox::Question, windowTitle(),
                              QStringLiteral("Cancel the running operation?"),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName(QStringLiteral("CancelRunQuestion"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::finished, this, [this](int answer) {
    if (answer == QMessageBox::Yes && runGoing_) gate_->RequestCancel();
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
