// The result window: shows the image a combine run builds, strip by strip, fitted to the
// window or zoomed, and where the finished result was saved.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <memory>

#include "core/stats/ToneTable.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QToolButton;

namespace framestack::gui {

class THistogramPanel;
class TLinearResult;

// Where a window whose frame is at frame (client area at client) goes so that its title bar
// is on the screen area available: moved down and right as needed, never resized.
QPoint FramePlaceOnScreen(const QRect& frame, const QRect& client, const QRect& available);

// The image control: a 24-bit picture drawn at a zoom factor (1: one screen pixel a pixel).
class TResultImage : public QWidget {
  Q_OBJECT

 public:
  explicit TResultImage(QWidget* parent = nullptr);

  const QImage& Picture() const { return picture_; }
  // For drawing a whole new picture of the same size in place; Repaint shows it.
  QImage& EditPicture() { return picture_; }
  void Repaint() { update(); }
  // A smaller picture drawn over the whole control in place of the picture (the view while
  // a large result is re-toned), until ClearPreview.
  void SetPreview(const QImage& preview);
  void ClearPreview();
  // A fresh black picture of width x height; the control takes that size times the zoom.
  void Resize(int width, int height);
  // Copies rows of 3-byte pixels (blue, green, red) into the picture from firstRow on.
  void DrawRows(int firstRow, const QImage& rows);
  double Zoom() const { return zoom_; }
  void SetZoom(double zoom);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage picture_;
  QImage preview_;
  double zoom_ = 1.0;
};

class TImageForm : public QWidget {
  Q_OBJECT

 public:
  explicit TImageForm(QWidget* parent = nullptr);

  TResultImage* Image() const { return image_; }
  QScrollArea* ScrollBox() const { return scrollBox_; }
  QLabel* StatusLabel() const { return statusLabel_; }
  QPushButton* OpenFolderButton() const { return openFolderButton_; }
  QPushButton* SaveAsButton() const { return saveAsButton_; }
  THistogramPanel* Histogram() const { return histogramPanel_; }
  QLabel* CursorLabel() const { return cursorLabel_; }
  // The run's result before its tone step, and the band the run toned it with (fromImage: the
  // band the run chose from the image): the histogram shows under the picture, and moving its
  // points re-tones the picture from it.
  void HoldLinearResult(std::shared_ptr<const TLinearResult> linear, const ToneBand& band,
                        bool fromImage);
  const std::shared_ptr<const TLinearResult>& LinearResult() const { return linear_; }
  // Re-tones the picture for band (what a drag on the histogram does).
  void Retone(const ToneBand& band);
  // Writes the result in the current stretch (TIFF, FITS or PNG by the suffix); empty or why
  // not.
  QString SaveAs(const QString& path);
  // The pixel under a point of the image control, as the cursor line shows it.
  void ShowPixelAt(QPoint imagePoint);
  QToolButton* FitButton() const { return fitButton_; }
  QToolButton* ActualSizeButton() const { return actualSizeButton_; }
  QToolButton* ZoomInButton() const { return zoomInButton_; }
  QToolButton* ZoomOutButton() const { return zoomOutButton_; }

  // Sizes the image to a new run's result, fitted to the window, and shows the window
  // (again, if it was closed). The caption names the method and its progress.
  void ShowForRun(int width, int height, const QString& method = {});
  void SetRunProgress(int percent);
  // Shows a frame (its stretched view) outside a run, titled by its name; info under it.
  void ShowFrame(const QString& name, const QString& info, const QImage& view);
  // A new run starts: nothing of an earlier run stays (caption, status, picture).
  void ResetForRun();
  // The run has ended: saved (savedFiles are the full paths written, the TIFF first),
  // cancelled or failed.
  void RunEnded(bool saved, bool cancelled, const QStringList& savedFiles);

  bool Fitted() const { return fitted_; }
  void FitToWindow();
  void ActualSize();
  void ZoomIn();
  void ZoomOut();
  // Opens the folder of the saved result in the desktop's file manager.
  void OpenFolder();

  static constexpr double kZoomStep = 1.25;
  static constexpr double kSmallestZoom = 1.0 / 64;
  static constexpr double kLargestZoom = 32.0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ZoomTo(double zoom, QPoint anchor);
  double FitZoom() const;
  void ShowZoom();
  void ChooseSaveAs();

  QToolButton* fitButton_;
  QToolButton* actualSizeButton_;
  QToolButton* zoomInButton_;
  QToolButton* zoomOutButton_;
  QLabel* zoomLabel_;
  QScrollArea* scrollBox_;
  TResultImage* image_;
  QLabel* statusLabel_;
  QPushButton* openFolderButton_;
  QPushButton* saveAsButton_;
  QLabel* cursorLabel_;
  THistogramPanel* histogramPanel_;
  std::shared_ptr<const TLinearResult> linear_;
  std::unique_ptr<ToneTable> cursorTone_;
  // While the band moves over a large result the view is toned from a sample of its pixels;
  // the whole picture follows when the band rests.
  QTimer* fullTone_;
  ToneBand pendingBand_;
  QImage preview_;
  QString method_;
  QString savedFile_;
  bool fitted_ = false;
  bool dragging_ = false;
  QPoint dragFrom_;
};

}  // namespace framestack::gui
