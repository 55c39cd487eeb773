/*
 * Builds a stay-on-top window whose gauge is filled through Gauge(), and turns a click on Cancel
 * into a shared flag. The click ends nothing by itself and leaves the window open: the run has to
 * see CancelRequested and stop.
 */
#include "gui/ProgressUnit.h"

#include <QProgressBar>
#include <QPushButton>

#include "gui/FormFont.h"

namespace framestack::gui {

std::atomic<bool> CancelRequested{false};

TProgressForm::TProgressForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint),
      gauge_(new QProgressBar(this)),
      cancelButton_(new QPushButton(QStringLiteral("Cancel"), this)) {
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

  cancelButton_->setObjectName(QStringLiteral("CancelButton"));
  cancelButton_->setGeometry(848, 48, 75, 25);
  connect(cancelButton_, &QPushButton::clicked, this, &TProgressForm::CancelButtonClick);
}

void TProgressForm::ShowForRun() {
  // The same window serves run after run, so the gauge would otherwise open at the value the last
  // one left.
  gauge_->setValue(0);
  show();
  raise();
}

void TProgressForm::CancelButtonClick() {
  CancelRequested = true;
}

}  // namespace framestack::gui
