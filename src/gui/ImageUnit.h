// The result window: shows the image a combine run builds, strip by strip.
#pragma once

#include <QImage>
#include <QWidget>

class QScrollArea;

namespace framestack::gui {

// The image control: a 24-bit picture drawn at its own size.
class TResultImage : public QWidget {
  Q_OBJECT

 public:
  explicit TResultImage(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  // A fresh black picture of width x height; the control takes that size.
  void Resize(int width, int height);
  // Copies rows of 3-byte pixels (blue, green, red) into the picture from firstRow on.
  void DrawRows(int firstRow, const QImage& rows);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage picture_;
};

class TImageForm : public QWidget {
  Q_OBJECT

 public:
  explicit TImageForm(QWidget* parent = nullptr);

  TResultImage* Image() const { return image_; }
  QScrollArea* ScrollBox() const { return scrollBox_; }

  // Sizes the image to a new run's result and shows the window (again, if it was closed).
  void ShowForRun(int width, int height);

 private:
  QScrollArea* scrollBox_;
  TResultImage* image_;
};

}  // namespace framestack::gui
