/*
 * Shows a result or a single frame in its own window, where it can be zoomed, dragged, re-toned
 * and saved. The image widget holds an 8-bit picture that a run fills strip by strip through
 * DrawRows; once a linear result is held, changes on the histogram panel arrive in Retone, which
 * tones that result into the picture again. For a large result shown small, a sampled preview
 * covers the picture until a timer has toned all of it. The zoom is either fitted, and then
 * follows the window's size, or chosen by the user. ResetForRun drops the held result and stops
 * the timer before something new is shown.
 */
#include "gui/result/ImageUnit.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstring>

#include "gui/app/FormFont.h"
#include "gui/app/MessageLog.h"
#include "gui/result/HistogramPanel.h"
#include "gui/result/LinearResult.h"

namespace framestack::gui {

namespace {

const QString kDash = QStringLiteral(" \u2014 ");

// Never below 1, so a tiny zoom cannot make the widget vanish: 3 pixels at zoom 0.1 round to 0 and
// become 1.
int Scaled(int length, double zoom) {
  return std::max(1, static_cast<int>(std::lround(length * zoom)));
}

}  // namespace

// Moves a window's place down or right until its title bar and left edge lie on the available
// screen; the right and bottom edges are not looked at. With frame and client both at top 6 and
// the screen starting at 0, the title bar is assumed to begin at 6 - 24 = -18, so the place moves
// down by 18 to 24.
QPoint FramePlaceOnScreen(const QRect& frame, const QRect& client, const QRect& available) {
  QPoint place = frame.topLeft();
  // Before a window is first shown its frame is not known: the window manager's title bar is
  // taken at the style's height.
  const int titleHeight = frame.top() == client.top() ? 24 : client.top() - frame.top();
  const int frameTop = frame.top() == client.top() ? client.top() - titleHeight : frame.top();
  if (frameTop < available.top()) place.ry() += available.top() - frameTop;
  if (place.x() < available.left()) place.setX(available.left());
  return place;
}

TResultImage::TResultImage(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Image"));
  Resize(473, 289);
}

// Replaces the picture with a black one, so whatever was drawn is lost, while the zoom stays. A
// zero or negative side gives a null image, for which SetZoom shrinks the widget to nothing.
void TResultImage::Resize(int width, int height) {
  picture_ = QImage(std::max(width, 0), std::max(height, 0), QImage::Format_RGB888);
  picture_.fill(Qt::black);
  SetZoom(zoom_);
}

void TResultImage::SetZoom(double zoom) {
  zoom_ = zoom;
  if (picture_.isNull()) {
    setFixedSize(0, 0);
  } else {
    setFixedSize(Scaled(picture_.width(), zoom_), Scaled(picture_.height(), zoom_));
  }
  update();
}

void TResultImage::DrawRows(int firstRow, const QImage& rows) {
  // Rows of another width or pixel format are dropped without a word, since the copy below moves
  // raw bytes and would otherwise read past a line or mix up the colours.
  if (rows.format() != picture_.format() || rows.width() != picture_.width()) return;
  const int first = std::max(firstRow, 0);
  const int last = std::min(firstRow + rows.height(), picture_.height());
  // Three bytes a pixel in RGB888. QImage pads its lines to four bytes, so the line length in
  // memory can be larger than what is copied.
  const auto rowBytes = static_cast<std::size_t>(picture_.width()) * 3;
  for (int y = first; y < last; ++y) {
    std::memcpy(picture_.scanLine(y), rows.constScanLine(y - firstRow), rowBytes);
  }
  if (last > first) {
    // Rounds outwards so that partly covered screen rows are redrawn as well: rows 10 to 19 at
    // zoom 0.3 cover 3 to 6, and one spare row is added.
    const int top = static_cast<int>(std::floor(first * zoom_));
    const int bottom = static_cast<int>(std::ceil(last * zoom_));
    update(0, top, width(), bottom - top + 1);
  }
}

// The preview is drawn in place of the picture, stretched to the widget's size, so it may have
// fewer pixels. The picture below it stays as it was and shows again after ClearPreview.
void TResultImage::SetPreview(const QImage& preview) {
  preview_ = preview;
  update();
}

void TResultImage::ClearPreview() {
  if (preview_.isNull()) return;
  preview_ = QImage();
  update();
}

void TResultImage::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  if (!preview_.isNull()) {
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setClipRect(event->rect());
    painter.drawImage(QRectF(rect()), preview_, QRectF(preview_.rect()));
    return;
  }
  // At exactly 1.0 the exposed part is copied pixel for pixel, with no scaling. The area is cut to
  // the picture, because source and target share the same coordinates here.
  if (zoom_ == 1.0) {
    const QRect area = event->rect().intersected(picture_.rect());
    painter.drawImage(area.topLeft(), picture_, area);
    return;
  }
  // Shrunk pictures are smoothed; enlarged ones keep their pixels square and sharp.
  painter.setRenderHint(QPainter::SmoothPixmapTransform, zoom_ < 1.0);
  painter.setClipRect(event->rect());
  painter.drawImage(QRectF(rect()), picture_, QRectF(picture_.rect()));
}

TImageForm::TImageForm(QWidget* parent)
    : QWidget(parent, Qt::Window),
      fitButton_(new QToolButton(this)),
      actualSizeButton_(new QToolButton(this)),
      zoomInButton_(new QToolButton(this)),
      zoomOutButton_(new QToolButton(this)),
      zoomLabel_(new QLabel(this)),
      scrollBox_(new QScrollArea(this)),
      image_(new TResultImage),
      statusLabel_(new QLabel(this)),
      openFolderButton_(new QPushButton(tr("Open folder"), this)),
      saveAsButton_(new QPushButton(tr("Save as..."), this)),
      cursorLabel_(new QLabel(this)),
      histogramPanel_(new THistogramPanel(this)),
      fullTone_(new QTimer(this)) {
  setObjectName(QStringLiteral("ImageForm"));
  setWindowTitle(tr("Result"));
  setGeometry(46, 6, 1270, 707);
  UseFormFont(*this);
  // Closing this window, even as the last one open, does not end the program.
  setAttribute(Qt::WA_QuitOnClose, false);

  const struct {
    QToolButton* button;
    const char* name;
    const char* text;
    const char* tip;
    void (TImageForm::*action)();
  } tools[] = {
      {fitButton_, "FitButton", QT_TR_NOOP("Fit"), QT_TR_NOOP("Fit to window (Ctrl+0)"),
       &TImageForm::FitToWindow},
      {actualSizeButton_, "ActualSizeButton", "1:1", QT_TR_NOOP("Actual size (Ctrl+1)"),
       &TImageForm::ActualSize},
      {zoomInButton_, "ZoomInButton", QT_TR_NOOP("Zoom in"),
       QT_TR_NOOP("Zoom in (Ctrl++, Ctrl+wheel)"), &TImageForm::ZoomIn},
      {zoomOutButton_, "ZoomOutButton", QT_TR_NOOP("Zoom out"),
       QT_TR_NOOP("Zoom out (Ctrl+-, Ctrl+wheel)"), &TImageForm::ZoomOut},
  };
  auto* toolRow = new QHBoxLayout;
  toolRow->setContentsMargins(4, 2, 4, 2);
  // The texts in the table are only marked for translation; tr looks them up here, when the window
  // is built. Without keyboard focus the buttons leave the keys to the rest of the window.
  for (const auto& t : tools) {
    t.button->setObjectName(QString::fromLatin1(t.name));
    t.button->setText(tr(t.text));
    t.button->setToolTip(tr(t.tip));
    t.button->setFocusPolicy(Qt::NoFocus);
    connect(t.button, &QToolButton::clicked, this, t.action);
    toolRow->addWidget(t.button);
  }
  // A click toggles a checkable button, but FitToWindow runs on that click and checks it again, so
  // pressing Fit while already fitted does not release it.
  fitButton_->setCheckable(true);
  zoomLabel_->setObjectName(QStringLiteral("ZoomLabel"));
  toolRow->addWidget(zoomLabel_);
  toolRow->addStretch(1);
  // The pixel under the cursor, in the room the tools leave.
  toolRow->addWidget(cursorLabel_);

  const struct {
    QKeySequence keys;
    void (TImageForm::*action)();
  } shortcuts[] = {
      {QKeySequence(Qt::CTRL | Qt::Key_0), &TImageForm::FitToWindow},
      {QKeySequence(Qt::CTRL | Qt::Key_1), &TImageForm::ActualSize},
      {QKeySequence(QKeySequence::ZoomIn), &TImageForm::ZoomIn},
      {QKeySequence(Qt::CTRL | Qt::Key_Equal), &TImageForm::ZoomIn},
      {QKeySequence(Qt::Key_Plus), &TImageForm::ZoomIn},
      {QKeySequence(QKeySequence::ZoomOut), &TImageForm::ZoomOut},
      {QKeySequence(Qt::Key_Minus), &TImageForm::ZoomOut},
  };
  for (const auto& s : shortcuts) {
    auto* shortcut = new QShortcut(s.keys, this);
    connect(shortcut, &QShortcut::activated, this, s.action);
  }

  scrollBox_->setObjectName(QStringLiteral("ScrollBox"));
  // The image widget was made without a parent; the scroll area takes ownership of it here. It is
  // not resizable by the area, because SetZoom alone decides its size.
  scrollBox_->setWidget(image_);
  scrollBox_->setWidgetResizable(false);
  scrollBox_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // The viewport's filter sees resizes and the wheel, the image's filter sees presses, moves and
  // releases; both end in eventFilter.
  scrollBox_->viewport()->installEventFilter(this);
  image_->installEventFilter(this);
  // The pixel under the cursor is named while it moves, not only while a button is down.
  image_->setMouseTracking(true);

  statusLabel_->setObjectName(QStringLiteral("StatusLabel"));
  statusLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  openFolderButton_->setObjectName(QStringLiteral("OpenFolderButton"));
  openFolderButton_->setEnabled(false);
  connect(openFolderButton_, &QPushButton::clicked, this, &TImageForm::OpenFolder);
  saveAsButton_->setObjectName(QStringLiteral("SaveAsButton"));
  saveAsButton_->setToolTip(tr("The result as it is stretched now, as TIFF, FITS or PNG"));
  saveAsButton_->setEnabled(false);
  connect(saveAsButton_, &QPushButton::clicked, this, &TImageForm::ChooseSaveAs);
  cursorLabel_->setObjectName(QStringLiteral("CursorLabel"));
  // Room for the longest line from the start: the tools do not jump as the cursor moves.
  cursorLabel_->setMinimumWidth(cursorLabel_->fontMetrics().horizontalAdvance(
      QStringLiteral("x 00000, y 00000: linear 00000.00 00000.00 00000.00, toned 00000 00000 00000")));
  cursorLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  cursorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  histogramPanel_->hide();
  // Each start during a drag begins the 150 ms again, so the full toning runs once the band has
  // rested that long, with the last band set. The picture is toned before the preview is cleared,
  // so the old tones do not show in between.
  fullTone_->setSingleShot(true);
  fullTone_->setInterval(150);
  connect(fullTone_, &QTimer::timeout, this, [this] {
    if (!linear_) return;
    linear_->ToneInto(pendingBand_, image_->EditPicture());
    image_->ClearPreview();
    image_->Repaint();
  });
  // Drags, resets and bands set from outside all arrive here as one signal.
  connect(histogramPanel_, &THistogramPanel::BandChanged, this, &TImageForm::Retone);
  auto* statusRow = new QHBoxLayout;
  statusRow->setContentsMargins(4, 2, 4, 2);
  statusRow->addWidget(statusLabel_, 1);
  statusRow->addWidget(saveAsButton_);
  statusRow->addWidget(openFolderButton_);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addLayout(toolRow);
  layout->addWidget(scrollBox_, 1);
  layout->addWidget(histogramPanel_);
  layout->addLayout(statusRow);
  ShowZoom();
}

// Shows a single frame with no linear result behind it, so the histogram stays hidden and saving
// disabled. The reset has to come first, since it clears the title and status text set next.
void TImageForm::ShowFrame(const QString& name, const QString& info, const QImage& view) {
  ResetForRun();
  setWindowTitle(name);
  statusLabel_->setText(info);
  // DrawRows accepts only the picture's own format, so a frame in any other one would leave the
  // window black.
  const QImage rows = view.convertToFormat(QImage::Format_RGB888);
  image_->Resize(rows.width(), rows.height());
  image_->DrawRows(0, rows);
  show();
  raise();
  activateWindow();
  FitToWindow();
}

// Brings the window back to its empty state. The run's name is cleared too, so a late
// SetRunProgress leaves the title alone.
void TImageForm::ResetForRun() {
  // A drag on an earlier result's histogram must not tone the next one.
  linear_.reset();
  cursorTone_.reset();
  fullTone_->stop();
  image_->ClearPreview();
  histogramPanel_->hide();
  saveAsButton_->setEnabled(false);
  cursorLabel_->clear();
  method_.clear();
  savedFile_.clear();
  setWindowTitle(tr("Result"));
  statusLabel_->clear();
  openFolderButton_->setEnabled(false);
  const QImage& old = image_->Picture();
  // The size stays the same; the call is made for the black fill, which removes the earlier
  // picture.
  image_->Resize(old.width(), old.height());
}

// Prepares a black picture of the result's size for the strips to come. An earlier linear result
// and its histogram are dropped by ResetForRun, not here.
void TImageForm::ShowForRun(int width, int height, const QString& method) {
  method_ = method;
  savedFile_.clear();
  setWindowTitle(method.isEmpty() ? tr("Result") : method + kDash + "0 %");
  statusLabel_->clear();
  openFolderButton_->setEnabled(false);
  image_->Resize(width, height);
  // A window already on screen is left where the user put it.
  if (!isVisible()) {
    // The designed place (and a kept one) may put the title bar above the screen.
    if (const QScreen* shown = screen()) {
      const QPoint place =
          FramePlaceOnScreen(frameGeometry(), geometry(), shown->availableGeometry());
      if (place != frameGeometry().topLeft()) move(place);
    }
  }
  show();
  raise();
  // The keys (zoom, fit) go to the result while it grows.
  activateWindow();
  // While it grows, the whole result is in view.
  FitToWindow();
}

void TImageForm::SetRunProgress(int percent) {
  // Without a run's name, as after ShowFrame, the title belongs to something else and is kept.
  if (method_.isEmpty()) return;
  setWindowTitle(method_ + kDash + QString::number(std::clamp(percent, 0, 100)) + " %");
}

// Puts the outcome into title and status; saved wins over cancelled, and neither of them means
// failed. When saved is set, savedFiles must hold at least one name, because its first entry is
// read. That entry also gives the folder for OpenFolder and for the next Save as.
void TImageForm::RunEnded(bool saved, bool cancelled, const QStringList& savedFiles) {
  const QString savedFile = savedFiles.isEmpty() ? QString() : savedFiles.front();
  const QString state = saved ? tr("saved") : cancelled ? tr("cancelled") : tr("failed");
  if (!method_.isEmpty()) setWindowTitle(method_ + kDash + state);
  savedFile_ = saved ? savedFile : QString();
  if (saved) {
    QStringList shown;
    for (const QString& file : savedFiles) shown << QDir::toNativeSeparators(file);
    statusLabel_->setText(shown.size() == 1
                              ? tr("Saved as %1").arg(shown.front())
                              : tr("Saved as %1 and %2").arg(shown.front(), shown.back()));
  } else if (cancelled) {
    statusLabel_->setText(tr("Cancelled: nothing was saved."));
  } else {
    statusLabel_->setText(tr("Not saved."));
  }
  openFolderButton_->setEnabled(saved);
}

void TImageForm::OpenFolder() {
  if (savedFile_.isEmpty()) return;
  // A URL to the desktop's opener, never a command line: the path is not parsed by a shell.
  const QString folder = QFileInfo(savedFile_).absolutePath();
  if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) {
    // No file manager is registered: the folder is at least named where it can be copied.
    const QString text =
        tr("No file manager could open the folder %1.").arg(QDir::toNativeSeparators(folder));
    TMessageLog::Instance().Add(TSeverity::Warning, text);
    ShowMessageBox(text);
  }
}

void TImageForm::HoldLinearResult(std::shared_ptr<const TLinearResult> linear,
                                  const ToneBand& band, bool fromImage) {
  linear_ = std::move(linear);
  if (!linear_) return;
  // Resize would blank the picture the run has just drawn, so it is called only when the size
  // really differs.
  if (image_->Picture().width() != linear_->Width() ||
      image_->Picture().height() != linear_->Height())
    image_->Resize(linear_->Width(), linear_->Height());
  // Show sends no BandChanged, so holding a result does not tone the picture again.
  histogramPanel_->Show(linear_->Histogram(), band, fromImage);
  histogramPanel_->show();
  saveAsButton_->setEnabled(true);
  // The table for the pixel under the cursor must match the band on the panel, so it is built here
  // and again in each Retone.
  cursorTone_ = std::make_unique<ToneTable>(band);
  // The panel takes height from the scroll area, and the picture may have a new size, so the
  // fitted zoom has to be worked out again.
  if (fitted_) FitToWindow();
}

// Applies a new band to the picture, at once or by way of a preview. The cursor's table is renewed
// first, so the toned values it names follow the band even while the full picture still waits for
// the timer.
void TImageForm::Retone(const ToneBand& band) {
  if (!linear_) return;
  cursorTone_ = std::make_unique<ToneTable>(band);
  const double pixels = double(linear_->Width()) * linear_->Height();
  // How many picture pixels fall on one screen pixel, rounded down: zoom 0.25 gives 4, zoom 0.6
  // gives 1. From 2 on, sampling leaves out pixels the screen could not show anyway. A result of
  // 6000 by 4000 at zoom 0.25 therefore goes through the preview.
  const int step = static_cast<int>(std::floor(1.0 / image_->Zoom()));
  if (pixels > 4e6 && step >= 2) {
    // Shown at a fraction of its size: the pixels the screen can show follow the drag at
    // once, the whole result a moment after.
    linear_->ToneSampledInto(band, step, preview_);
    image_->SetPreview(preview_);
    pendingBand_ = band;
    fullTone_->start();
    return;
  }
  // An earlier drag may still have its band waiting, for example when the user zoomed in
  // meanwhile; left running, the timer would tone the picture back to that older band.
  fullTone_->stop();
  linear_->ToneInto(band, image_->EditPicture());
  image_->ClearPreview();
  image_->Repaint();
}

// Returns an empty text on success and the problem otherwise; either way the log gets an entry.
QString TImageForm::SaveAs(const QString& path) {
  if (!linear_) return tr("No result is held.");
  // Tones the held result afresh with the panel's band instead of taking the picture, which has 8
  // bits a channel and may still wait for its full toning.
  const std::vector<Rgb16> toned = linear_->Tone(histogramPanel_->Band());
  const QString problem = SaveToned(toned, linear_->Width(), linear_->Height(), path);
  TMessageLog& log = TMessageLog::Instance();
  if (problem.isEmpty()) {
    log.Add(TSeverity::Info, tr("Saved as %1").arg(QDir::toNativeSeparators(path)));
  } else {
    log.Add(TSeverity::Error, tr("%1 could not be written: %2")
                                  .arg(QDir::toNativeSeparators(path), problem));
  }
  return problem;
}

void TImageForm::ChooseSaveAs() {
  if (!linear_) return;
  QString folder = savedFile_.isEmpty() ? QDir::currentPath() : QFileInfo(savedFile_).absolutePath();
  const QString tiff = tr("TIFF, 16 bits (*.tif)");
  const QString fits = tr("FITS, 16 bits (*.fits)");
  const QString png = tr("PNG, 16 bits (*.png)");
  QString filter = tiff;
  // The filter goes in as TIFF and comes back as the one the user picked.
  QString path = QFileDialog::getSaveFileName(this, tr("Save as"), folder + "/stretched.tif",
                                              QStringList{tiff, fits, png}.join(";;"), &filter);
  if (path.isEmpty()) return;
  // An ending is added only to a name without one: "stretched" with the FITS filter becomes
  // "stretched.fits", while a name that has a suffix keeps it whatever the filter says.
  if (QFileInfo(path).suffix().isEmpty())
    path += filter == fits ? ".fits" : filter == png ? ".png" : ".tif";
  const QString problem = SaveAs(path);
  if (!problem.isEmpty())
    ShowMessageBox(tr("%1 could not be written: %2").arg(QDir::toNativeSeparators(path), problem));
  else
    statusLabel_->setText(tr("Saved as %1").arg(QDir::toNativeSeparators(path)));
}

// Names the picture pixel under a point given in the zoomed widget's coordinates, with its linear
// and toned values. The label is emptied when no result is held or the point lies outside it.
void TImageForm::ShowPixelAt(QPoint imagePoint) {
  if (!linear_ || !cursorTone_) {
    cursorLabel_->clear();
    return;
  }
  // Rounding down finds the pixel that covers the point: 10 at zoom 4 is 2.5, so pixel 2. Negative
  // places become -1 or less and are refused below, where a plain cast would turn -0.25 into 0.
  const int x = static_cast<int>(std::floor(imagePoint.x() / image_->Zoom()));
  const int y = static_cast<int>(std::floor(imagePoint.y() / image_->Zoom()));
  if (x < 0 || y < 0 || x >= linear_->Width() || y >= linear_->Height()) {
    cursorLabel_->clear();
    return;
  }
  const Rgb16 toned = linear_->TonePixel(*cursorTone_, x, y);
  QString linear;
  if (linear_->Channels() == 1) {
    linear = QString::number(linear_->Linear(x, y, 0), 'f', 2);
  } else {
    linear = QStringLiteral("%1 %2 %3")
                 .arg(linear_->Linear(x, y, 0), 0, 'f', 2)
                 .arg(linear_->Linear(x, y, 1), 0, 'f', 2)
                 .arg(linear_->Linear(x, y, 2), 0, 'f', 2);
  }
  // With a single channel one toned value is shown, to match the single linear value before it.
  const QString tonedText = linear_->Channels() == 1
                                ? QString::number(toned.R)
                                : QStringLiteral("%1 %2 %3").arg(toned.R).arg(toned.G).arg(toned.B);
  cursorLabel_->setText(tr("x %1, y %2: linear %3, toned %4").arg(x).arg(y).arg(linear, tonedText));
}

double TImageForm::FitZoom() const {
  const QImage& picture = image_->Picture();
  if (picture.isNull()) return 1.0;
  const QSize room = scrollBox_->viewport()->size();
  // The tighter side decides: a picture of 4000 by 3000 in a room of 1000 by 500 allows 0.25 and
  // about 0.167, so 0.167 is used. The limits come after that, so an extreme size may not fit
  // exactly.
  const double zoom =
      std::min(double(room.width()) / picture.width(), double(room.height()) / picture.height());
  return std::clamp(zoom, kSmallestZoom, kLargestZoom);
}

// Makes the zoom follow the window until ZoomTo is called. The scroll bars go first, since FitZoom
// measures the viewport they would take room from.
void TImageForm::FitToWindow() {
  fitted_ = true;
  fitButton_->setChecked(true);
  // No scroll bars while fitted, so the room to fit into does not change with the zoom.
  scrollBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scrollBox_->setAlignment(Qt::AlignCenter);
  image_->SetZoom(FitZoom());
  ShowZoom();
}

void TImageForm::ZoomTo(double zoom, QPoint anchor) {
  // Cleared before the scroll bar policies change: these can resize the viewport, and eventFilter
  // would answer with a new fit while fitted_ is still set.
  fitted_ = false;
  fitButton_->setChecked(false);
  scrollBox_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scrollBox_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scrollBox_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QScrollBar* h = scrollBox_->horizontalScrollBar();
  QScrollBar* v = scrollBox_->verticalScrollBar();
  const double old = image_->Zoom();
  // Keeps the picture point under anchor (viewport coordinates) where it is.
  const double px = (h->value() + anchor.x()) / old;
  const double py = (v->value() + anchor.y()) / old;
  image_->SetZoom(std::clamp(zoom, kSmallestZoom, kLargestZoom));
  // Set after the zoom, because the bar's range depends on the widget's size. The bar limits the
  // value to that range, so near the picture's edges the point can shift.
  h->setValue(static_cast<int>(std::lround(px * image_->Zoom())) - anchor.x());
  v->setValue(static_cast<int>(std::lround(py * image_->Zoom())) - anchor.y());
  ShowZoom();
}

void TImageForm::ActualSize() {
  ZoomTo(1.0, scrollBox_->viewport()->rect().center());
}
void TImageForm::ZoomIn() {
  ZoomTo(image_->Zoom() * kZoomStep, scrollBox_->viewport()->rect().center());
}
void TImageForm::ZoomOut() {
  ZoomTo(image_->Zoom() / kZoomStep, scrollBox_->viewport()->rect().center());
}

void TImageForm::ShowZoom() {
  zoomLabel_->setText(QStringLiteral("%1 %").arg(std::lround(image_->Zoom() * 100)));
}

void TImageForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A zoom the user chose is kept when the window changes size.
  if (fitted_) {
    image_->SetZoom(FitZoom());
    ShowZoom();
  }
}

bool TImageForm::eventFilter(QObject* watched, QEvent* event) {
  // The room changes with the scroll bars too, not only with the window.
  if (watched == scrollBox_->viewport() && event->type() == QEvent::Resize && fitted_) {
    image_->SetZoom(FitZoom());
    ShowZoom();
  }
  if (watched == scrollBox_->viewport() && event->type() == QEvent::Wheel) {
    auto* wheel = static_cast<QWheelEvent*>(event);
    // With Ctrl the wheel zooms about the cursor, and the event is used up even without a vertical
    // step, so the view does not scroll as well. Without Ctrl it goes on to the scroll area.
    if (wheel->modifiers().testFlag(Qt::ControlModifier)) {
      const int steps = wheel->angleDelta().y();
      if (steps != 0) {
        ZoomTo(steps > 0 ? image_->Zoom() * kZoomStep : image_->Zoom() / kZoomStep,
               wheel->position().toPoint());
      }
      return true;
    }
  }
  if (watched == image_) {
    // Dragging the picture moves the view, as scrolling does.
    if (event->type() == QEvent::MouseButtonPress) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) {
        dragging_ = true;
        // Screen coordinates, because scrolling moves the image widget under the cursor and
        // positions relative to it would shift with every step of the drag.
        dragFrom_ = mouse->globalPosition().toPoint();
        image_->setCursor(Qt::ClosedHandCursor);
        return true;
      }
    } else if (event->type() == QEvent::MouseMove && !dragging_) {
      // The move is not used up here, and during a drag this branch is skipped, so the label keeps
      // the last pixel named.
      ShowPixelAt(static_cast<QMouseEvent*>(event)->position().toPoint());
    } else if (event->type() == QEvent::MouseMove && dragging_) {
      auto* mouse = static_cast<QMouseEvent*>(event);
      const QPoint at = mouse->globalPosition().toPoint();
      const QPoint delta = at - dragFrom_;
      // Each move counts from the one before. Pulling 10 pixels to the right lowers the horizontal
      // bar by 10, so the picture follows the hand.
      dragFrom_ = at;
      scrollBox_->horizontalScrollBar()->setValue(scrollBox_->horizontalScrollBar()->value() -
                                                  delta.x());
      scrollBox_->verticalScrollBar()->setValue(scrollBox_->verticalScrollBar()->value() -
                                                delta.y());
      return true;
    } else if (event->type() == QEvent::MouseButtonRelease && dragging_) {
      dragging_ = false;
      image_->unsetCursor();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace framestack::gui
