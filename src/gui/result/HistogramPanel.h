// Below the result: its histogram with the band's black, mid and white points, which the user
// drags to re-tone the held linear result.
#pragma once

#include <QWidget>
#include <cstdint>
#include <vector>

#include "core/stats/ToneTable.h"

class QLabel;

namespace framestack::gui {

// The histogram itself (log counts) and the three points.
class THistogramView : public QWidget {
  Q_OBJECT

 public:
  explicit THistogramView(QWidget* parent = nullptr);

  void SetHistogram(const std::vector<std::uint64_t>& histogram);
  void SetBand(const ToneBand& band);
  const ToneBand& Band() const { return band_; }
  // The shown range of values and where a value is drawn (for the tests' drags).
  int XOfValue(double value) const;
  double ValueOfX(int x) const;
  // Where the mid point stands, as a share of the band.
  static double MidShare(const ToneBand& band);
  QSize sizeHint() const override { return {400, 90}; }

 signals:
  void BandDragged(const framestack::ToneBand& band);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  enum class Point { None, Black, Mid, White };
  void DragTo(int x);

  std::vector<double> columns_;  // log counts, one entry a bin of bins_ values
  int top_ = 65535;              // the largest value shown
  ToneBand band_;
  Point dragging_ = Point::None;
};

class THistogramPanel : public QWidget {
  Q_OBJECT

 public:
  explicit THistogramPanel(QWidget* parent = nullptr);

  THistogramView* View() const { return view_; }
  QLabel* BandLabel() const { return bandLabel_; }
  // A new result: its histogram, the band its run toned it with, and whether that band was
  // chosen from the image.
  void Show(const std::vector<std::uint64_t>& histogram, const ToneBand& band, bool fromImage);
  // The band as the points stand (a drag, or a value set from outside).
  void SetBand(const ToneBand& band);
  const ToneBand& Band() const;
  // Back to the run's band.
  void Reset();

 signals:
  void BandChanged(const framestack::ToneBand& band);

 private:
  void ShowBand();

  THistogramView* view_;
  QLabel* bandLabel_;
  ToneBand runBand_;
  bool fromImage_ = false;
};

}  // namespace framestack::gui
