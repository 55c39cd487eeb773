/*
 * Holds the result picture in memory and shows it in a scrolling window. Resize starts a black
 * picture, DrawRows copies strips into it and asks for a repaint of just those rows, and
 * paintEvent draws the exposed part. ShowForRun must set the size before a run's strips arrive,
 * since strips of another width are ignored.
 */
#include "gui/ImageUnit.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cstring>

#include "gui/FormFont.h"

namespace framestack::gui {

TResultImage::TResultImage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Image"));
  Resize(473, 289);
}

void TResultImage::Resize(int width, int height) {
  picture_ = QImage(std::max(width, 0), std::max(height, 0), QImage::Format_BGR888);
  picture_.fill(Qt::black);
  setFixedSize(picture_.size());
  update();
}

void TResultImage::DrawRows(int firstRow, const QImage& rows) {
  if (rows.format() != picture_.format() || rows.width() != picture_.width()) return;
  // Rows outside the picture are cut: firstRow -2 with 5 rows puts source rows 2 to 4 into picture
  // rows 0 to 2.
  const int first = std::max(firstRow, 0);
  const int last = std::min(firstRow + rows.height(), picture_.height());
  // Only pixel bytes are copied, as QImage pads its lines to 4 bytes: 473 pixels take 1419 of
  // 1420.
  const auto rowBytes = static_cast<std::size_t>(picture_.width()) * 3;
  for (int y = first; y < last; ++y) {
    std::memcpy(picture_.scanLine(y), rows.constScanLine(y - firstRow), rowBytes);
  }
  if (last > first) update(0, first, picture_.width(), last - first);
}

void TResultImage::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  const QRect area = event->rect().intersected(picture_.rect());
  painter.drawImage(area.topLeft(), picture_, area);
}

TImageForm::TImageForm(QWidget* parent)
    : QWidget(parent, Qt::Window), scrollBox_(new QScrollArea(this)), image_(new TResultImage) {
  setObjectName(QStringLiteral("ImageForm"));
  setWindowTitle(QStringLiteral("Result"));
  setGeometry(46, 6, 1270, 707);
  UseFormFont(*this);
  // Qt leaves this window out when deciding whether the last window has closed.
  setAttribute(Qt::WA_QuitOnClose, false);

  scrollBox_->setObjectName(QStringLiteral("ScrollBox"));
  // setWidget makes the scroll area the owner of image_, which was created without a parent.
  scrollBox_->setWidget(image_);
  scrollBox_->setWidgetResizable(false);
  scrollBox_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scrollBox_);
}

void TImageForm::ShowForRun(int width, int height) {
  setWindowTitle(QStringLiteral("Result"));
  image_->Resize(width, height);
  show();
  raise();
}

}  // namespace framestack::gui
