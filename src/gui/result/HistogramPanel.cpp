/*
 * Draws a result's histogram on a log scale with the black, mid and white points of a tone band
 * over it, and turns drags of those points into band changes. The view holds the current band; the
 * panel around it keeps the band the run used, so that Reset can go back to it. A drag runs
 * through DragTo, which signals BandDragged, and the panel then rewrites its label and passes the
 * change on as BandChanged. The shown range depends on the white point, so for a new result the
 * band is set before the histogram.
 */
#include "gui/result/HistogramPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "core/stats/AutoBand.h"

namespace framestack::gui {

namespace {

constexpr int kMargin = 6;

}  // namespace

THistogramView::THistogramView(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("HistogramView"));
  setMinimumHeight(70);
  setMouseTracking(false);
}

// Gives the place between black (0) and white (1) where the curve reaches half brightness: gamma 2
// gives 0.25, whose square root is 0.5. A Midtone above 0 takes precedence over Gamma, here and
// wherever the curve is drawn, dragged or named.
double THistogramView::MidShare(const ToneBand& band) {
  // The gamma stretch shows x ^ (1 / gamma) at one half where x = 0.5 ^ gamma; the midtone
  // transfer at its balance.
  if (band.Midtone > 0.0) return band.Midtone;
  return std::pow(0.5, band.Gamma);
}

void THistogramView::SetHistogram(const std::vector<std::uint64_t>& histogram) {
  // The range shown: up to where 99.9 % of the pixels lie, with room beyond the white point
  // to drag it further; a few saturated stars do not squeeze the band to one side.
  std::uint64_t total = 0;
  for (std::uint64_t count : histogram) total += count;
  int high = 0;
  std::uint64_t below = 0;
  for (std::size_t v = 0; v < histogram.size(); ++v) {
    below += histogram[v];
    // The test below / total >= 0.999 without a division: with a total of zero it holds at the
    // first value and high stays 0.
    if (below * 1000 >= total * 999) {
      high = int(v);
      break;
    }
  }
  // With high at 10000 and the white point at 9000, the larger of 12000 and 13500 wins and top_
  // becomes 13501. The lower limit of 16 keeps XOfValue from dividing by zero.
  top_ = std::clamp(int(std::max(high * 1.2, band_.High * 1.5)) + 1, 16, 65535);
  // One column a screen pixel at most: the widest window the panel could get.
  const int columns = 1024;
  columns_.assign(columns, 0.0);
  for (int v = 0; v <= top_ && v < int(histogram.size()); ++v) {
    // Spreads the values 0 to top_ evenly over the columns: with top_ at 13501, the value 13501
    // gives 13501 * 1024 / 13502, which is column 1023, the last one.
    const int c = std::min(columns - 1, int(std::int64_t(v) * columns / (top_ + 1)));
    columns_[std::size_t(c)] += double(histogram[std::size_t(v)]);
  }
  // The logarithm keeps low counts visible beside a tall peak; adding one first leaves empty
  // columns at exactly 0.
  for (double& c : columns_) c = std::log1p(c);
  update();
}

void THistogramView::SetBand(const ToneBand& band) {
  band_ = band;
  if (band_.High > top_) top_ = std::min(65535, int(band_.High * 1.05) + 1);
  update();
}

// The inverse of ValueOfX, apart from rounding to whole pixels: at a width of 412 the span is 400,
// so with top_ at 16000 the value 4000 lands at 6 + 100 = 106, and 106 reads back as 4000.
int THistogramView::XOfValue(double value) const {
  const int span = std::max(1, width() - 2 * kMargin);
  return kMargin + int(std::lround(value * span / top_));
}

double THistogramView::ValueOfX(int x) const {
  // A widget narrower than its two margins still gets a span of 1, so the division below never
  // meets zero.
  const int span = std::max(1, width() - 2 * kMargin);
  return std::clamp(double(x - kMargin) * top_ / span, 0.0, 65535.0);
}

void THistogramView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().base());
  const int h = height() - 2;
  double highest = 0;
  for (double c : columns_) highest = std::max(highest, c);
  if (highest > 0) {
    QPainterPath path;
    const int span = std::max(1, width() - 2 * kMargin);
    path.moveTo(kMargin, h);
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      const double x = kMargin + double(c) * span / double(columns_.size());
      // Heights are relative to the tallest column, which ends 4 pixels below the top edge.
      path.lineTo(x, h - columns_[c] / highest * (h - 4));
    }
    path.lineTo(kMargin + span, h);
    path.closeSubpath();
    painter.fillPath(path, palette().mid());
  }
  const int black = XOfValue(band_.Low);
  const int white = XOfValue(band_.High);
  const int mid = XOfValue(band_.Low + MidShare(band_) * (band_.High - band_.Low));
  // The tone curve over the band, so the effect of a drag shows before the picture changes.
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(palette().highlight().color(), 1));
  QPainterPath curve;
  for (int x = black; x <= white; ++x) {
    // With black and white on the same pixel the curve is a single point, and its share is set to
    // 0 instead of dividing by zero.
    const double share = white > black ? double(x - black) / (white - black) : 0.0;
    const double m = MidShare(band_);
    // Both forms run from (0, 0) to (1, 1). With a midtone of 0.25, the share 0.25 gives -0.1875 /
    // -0.375 = 0.5, the same height gamma 2 gives there.
    const double y = band_.Midtone > 0.0
                         ? ((m - 1.0) * share) / ((2.0 * m - 1.0) * share - m)
                         : std::pow(share, 1.0 / band_.Gamma);
    const QPointF at(x, h - y * (h - 4));
    if (x == black)
      curve.moveTo(at);
    else
      curve.lineTo(at);
  }
  painter.drawPath(curve);
  const struct {
    int x;
    QColor colour;
  } points[] = {{black, Qt::black}, {mid, Qt::gray}, {white, Qt::white}};
  for (const auto& p : points) {
    painter.setPen(QPen(palette().text().color(), 1));
    painter.drawLine(p.x, 0, p.x, h);
    QPolygon handle;
    handle << QPoint(p.x, h - 8) << QPoint(p.x - 5, h + 1) << QPoint(p.x + 5, h + 1);
    painter.setBrush(p.colour);
    painter.drawPolygon(handle);
  }
}

void THistogramView::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const int x = event->position().toPoint().x();
  const int black = XOfValue(band_.Low);
  const int white = XOfValue(band_.High);
  const int mid = XOfValue(band_.Low + MidShare(band_) * (band_.High - band_.Low));
  // The nearest point; where points overlap, the one that can move towards the press.
  const int toBlack = std::abs(x - black), toMid = std::abs(x - mid), toWhite = std::abs(x - white);
  // Mid must be strictly nearest, so a tie goes to an end point. With all three at pixel 106, a
  // press at 100 takes black, which can move left, and a press at 110 takes white.
  if (toMid < toBlack && toMid < toWhite)
    dragging_ = Point::Mid;
  else if (toBlack < toWhite || (toBlack == toWhite && x <= black))
    dragging_ = Point::Black;
  else
    dragging_ = Point::White;
  // The press already moves the point to the cursor, so a click without a drag changes the band
  // too.
  DragTo(x);
}

void THistogramView::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ != Point::None) DragTo(event->position().toPoint().x());
}

void THistogramView::mouseReleaseEvent(QMouseEvent* event) {
  if (dragging_ != Point::None) DragTo(event->position().toPoint().x());
  dragging_ = Point::None;
}

void THistogramView::DragTo(int x) {
  ToneBand band = band_;
  const double value = ValueOfX(x);
  switch (dragging_) {
    case Point::Black:
      // Black stops kNarrowestBand below white, and white stops as far above black, so a drag
      // cannot make them cross. Gamma and Midtone are left alone, so the mid point moves along in
      // proportion.
      band.Low = std::uint16_t(std::clamp(std::lround(value), 0L, long(band.High) - kNarrowestBand));
      break;
    case Point::White:
      band.High = std::uint16_t(
          std::clamp(std::lround(value), long(band.Low) + kNarrowestBand, 65535L));
      break;
    case Point::Mid: {
      // The share stays off 0 and 1, where the logarithm below would give an infinite or a zero
      // gamma. A share of 0.25 gives log(0.25) / log(0.5) = 2, the reverse of MidShare.
      const double share =
          std::clamp((value - band.Low) / double(band.High - band.Low), 0.01, 0.99);
      // The band keeps its kind of curve: a gamma stays a gamma, a midtone balance a balance.
      if (band.Midtone > 0.0)
        band.Midtone = share;
      else
        band.Gamma = std::log(share) / std::log(0.5);
      break;
    }
    case Point::None:
      return;
  }
  // A release at the place of the last move gives the same band again; without this return it
  // would signal once more and have the result toned twice.
  if (band.Low == band_.Low && band.High == band_.High && band.Gamma == band_.Gamma &&
      band.Midtone == band_.Midtone)
    return;
  band_ = band;
  update();
  emit BandDragged(band_);
}

THistogramPanel::THistogramPanel(QWidget* parent)
    : QWidget(parent), view_(new THistogramView(this)), bandLabel_(new QLabel(this)) {
  setObjectName(QStringLiteral("HistogramPanel"));
  bandLabel_->setObjectName(QStringLiteral("BandLabel"));
  bandLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* resetButton = new QPushButton(tr("Run's band"), this);
  resetButton->setObjectName(QStringLiteral("ResetBandButton"));
  resetButton->setToolTip(tr("Back to the band the run toned the result with"));
  resetButton->setFocusPolicy(Qt::NoFocus);
  connect(resetButton, &QPushButton::clicked, this, &THistogramPanel::Reset);
  connect(view_, &THistogramView::BandDragged, this, [this](const ToneBand& band) {
    ShowBand();
    emit BandChanged(band);
  });
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(bandLabel_, 1);
  row->addWidget(resetButton);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  layout->setSpacing(2);
  layout->addWidget(view_, 1);
  layout->addLayout(row);
}

void THistogramPanel::Show(const std::vector<std::uint64_t>& histogram, const ToneBand& band,
                           bool fromImage) {
  runBand_ = band;
  fromImage_ = fromImage;
  // The band goes in first, because SetHistogram reads its white point to choose the range.
  // Neither call signals, so showing a new result does not count as a band change.
  view_->SetBand(band);
  view_->SetHistogram(histogram);
  ShowBand();
}

// Signals BandChanged just as a drag does, so Reset and values set from outside reach the
// listeners by the same path.
void THistogramPanel::SetBand(const ToneBand& band) {
  view_->SetBand(band);
  ShowBand();
  emit BandChanged(band);
}

const ToneBand& THistogramPanel::Band() const {
  return view_->Band();
}

void THistogramPanel::Reset() {
  SetBand(runBand_);
}

void THistogramPanel::ShowBand() {
  const ToneBand& band = view_->Band();
  QString curve = band.Midtone > 0.0 ? tr("midtone %1").arg(band.Midtone, 0, 'f', 3)
                                     : tr("gamma %1").arg(band.Gamma, 0, 'f', 2);
  QString text = tr("Black %1, white %2, %3").arg(band.Low).arg(band.High).arg(curve);
  if (fromImage_) {
    const QString runCurve = runBand_.Midtone > 0.0
                                 ? tr("midtone %1").arg(runBand_.Midtone, 0, 'f', 3)
                                 : tr("gamma %1").arg(runBand_.Gamma, 0, 'f', 2);
    text += QStringLiteral("   ") + tr("(from the image: %1 to %2, %3)")
                                        .arg(runBand_.Low)
                                        .arg(runBand_.High)
                                        .arg(runCurve);
  }
  bandLabel_->setText(text);
}

}  // namespace framestack::gui
