/*
 * Drives the main window: browsing folders for frames, previewing them, and starting one combine
 * or normalise run at a time on a worker thread. The process's current directory is the folder
 * being browsed, so the lists, the frame paths and relative output folders all follow it. StartRun
 * takes the selection, and the run reports through an observer whose queued calls update the three
 * windows, ending in RunEnded, which frees the buttons. A shared gate carries cancel requests to
 * the worker and holds it until each strip is drawn. Previews run in a separate one-thread pool,
 * where a generation counter marks outdated jobs.
 */
#include "gui/MainUnit.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGridLayout>
#include <QHelpEvent>
#include <QImage>
#include <QItemSelection>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QShortcut>
#include <QSpacerItem>
#include <QStorageInfo>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>

#include "core/base/Messages.h"
#include "core/io/Formats.h"
#include "core/io/IOGraphics.h"
#include "core/normalise/Normalise.h"
#include "core/run/NormaliseRun.h"
#include "core/run/StackingRun.h"
#include "gui/AlignChoice.h"
#include "gui/FormFont.h"
#include "gui/ImageUnit.h"
#include "gui/ProgramSettings.h"
#include "gui/ProgressUnit.h"
#include "gui/ResultOptions.h"

namespace framestack::gui {

namespace {

// These keys name entries in the stored settings; renaming one makes the program fall back to its
// default for users who already have a value saved.
const QString kResultsFolderKey = QStringLiteral("ResultsFolder");
const QString kNormalisedFolderKey = QStringLiteral("NormalisedFolder");
const QString kLastFolderKey = QStringLiteral("LastFolder");
// Both defaults are relative, so ResolveFolder places them under the folder being browsed when a
// run starts.
const QString kResultsFolderDefault = QStringLiteral("results");
const QString kNormalisedFolderDefault = QStringLiteral("normalised");
// More than a label: DirectoryListBox1Activate resolves an entry's text as a path, so this must
// stay the name the file system uses for the parent.
const QString kParentEntry = QStringLiteral("..");
const QString kAllFiles = QStringLiteral("All files");
// RefreshLists compares the filter box's text with this to decide whether to filter, so the box
// and the test must share the one constant.
const QString kSupportedFrames = QStringLiteral("Supported frames");

// The preview is read whole; frames above this many bytes of samples are only described.
constexpr std::int64_t kPreviewByteCap = std::int64_t(512) << 20;
// Side of the square preview label in pixels. GlanceAt asks for an image two pixels smaller, 119,
// so that it fits inside the label's frame.
constexpr int kPreviewSide = 121;

// The core takes paths as byte strings, so names go through Qt's file name encoding and not simply
// through UTF-8.
std::string LocalPath(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

void ShowMessageBox(const QString& text) {
  // The box has no parent and show() returns at once, so nobody here can delete it;
  // WA_DeleteOnClose makes it free itself when the user dismisses it.
  auto* box = new QMessageBox(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                              QMessageBox::Ok);
  box->setObjectName(QStringLiteral("MessageBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Modal for the user, but without a nested event loop: the run's updates keep arriving.
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
}

QString DescribeRecord(const QString& name, const TImgRec& image) {
  return QStringLiteral("%1: %2 x %3, %4, %5 %6")
      .arg(name)
      .arg(image.Width)
      .arg(image.Height)
      .arg(QString::fromStdString(image.DataType))
      .arg(image.Channels)
      .arg(image.Channels == 1 ? QStringLiteral("channel") : QStringLiteral("channels"));
}

}  // namespace

// Orders names as a person would, comparing runs of digits by value and other characters without
// regard to case. "img2" comes before "img10", since its number has one significant digit against
// two. Names equal by that measure, such as "img007" and "img7", fall through to the plain
// comparison at the end, so two different names never count as equal and the sorted order does not
// depend on the order the folder was read in.
bool NaturalLess(const QString& a, const QString& b) {
  qsizetype i = 0;
  qsizetype j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].isDigit() && b[j].isDigit()) {
      // Compares the two numbers by value without converting them: no overflow on long runs.
      qsizetype ie = i;
      while (ie < a.size() && a[ie].isDigit()) ++ie;
      qsizetype je = j;
      while (je < b.size() && b[je].isDigit()) ++je;
      // Skips leading zeros but keeps the last digit, so "0" and "000" both count as the one-digit
      // number 0 and not as an empty run.
      qsizetype is = i;
      while (is + 1 < ie && a[is].digitValue() == 0) ++is;
      qsizetype js = j;
      while (js + 1 < je && b[js].digitValue() == 0) ++js;
      // Without leading zeros, the longer run is the larger number; digits need comparing only
      // when the lengths agree.
      if (ie - is != je - js) return ie - is < je - js;
      for (qsizetype k = 0; k < ie - is; ++k) {
        const int da = a[is + k].digitValue();
        const int db = b[js + k].digitValue();
        if (da != db) return da < db;
      }
      i = ie;
      j = je;
      continue;
    }
    const QChar ca = a[i].toCaseFolded();
    const QChar cb = b[j].toCaseFolded();
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  // At least one name is used up here, so the one with less left is a prefix of the other in this
  // ordering and goes first: "m31" before "m31b".
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

// Judges by the name alone, without opening the file, so it is cheap enough to filter a whole
// folder; a supported name may still turn out to be unreadable.
bool IsSupportedFrameName(const QString& name) {
  return FindFormat(name.toStdString()) != nullptr;
}

// Makes a small 8-bit view by picking single samples, finding black and white points from the
// picked ones, and applying a square-root curve. The samples must be interleaved and number width
// * height * channels, as no length is passed to check against. A null image comes back for
// missing samples, empty sizes or a channel count other than 1 or 3.
QImage StretchedPreview(const std::uint16_t* samples, int width, int height, int channels,
                        int longest) {
  if (!samples || width <= 0 || height <= 0 || (channels != 1 && channels != 3) || longest <= 0) {
    return {};
  }
  // Capped at 1, so a frame smaller than the preview keeps its size and is not enlarged.
  const double scale = std::min(1.0, double(longest) / std::max(width, height));
  // The floor of 1 matters for very long, thin frames: 5000 x 10 at a longest side of 119 gives a
  // height of 0.238, which would truncate to no rows at all.
  const int w = std::max(1, int(width * scale));
  const int h = std::max(1, int(height * scale));
  std::vector<std::uint16_t> picked(std::size_t(w) * h * 3);
  // One histogram serves all three channels, so they share the same black and white points and the
  // colours keep their balance. It has a slot for each 16-bit value and needs no range check.
  std::vector<std::uint32_t> counts(65536);
  for (int y = 0; y < h; ++y) {
    // Integer scaling stays below height: with 4000 rows shown in 79, the last y of 78 reads row
    // 78 * 4000 / 79 = 3949.
    const std::size_t sy = std::size_t(y) * height / h;
    for (int x = 0; x < w; ++x) {
      const std::size_t sx = std::size_t(x) * width / w;
      const std::uint16_t* p = samples + (sy * width + sx) * channels;
      for (int c = 0; c < 3; ++c) {
        // A single-channel frame repeats its sample in red, green and blue, so the rest of the
        // function deals with three channels only.
        const std::uint16_t v = p[channels == 3 ? c : 0];
        picked[(std::size_t(y) * w + x) * 3 + c] = v;
        ++counts[v];
      }
    }
  }
  // The stretch runs from the 0.5th to the 99.5th percentile, so a few hot pixels or a black
  // border do not flatten the sky.
  const std::size_t total = picked.size();
  // Ranks count from zero in sorted order. For a 100 x 100 view there are 30000 samples, so low is
  // the value at rank 150 and high the value at rank 29849, leaving 150 samples outside at each
  // end.
  const std::size_t lowRank = total / 200;
  const std::size_t highRank = total - 1 - total / 200;
  int low = 0;
  int high = 65535;
  std::size_t seen = 0;
  bool lowFound = false;
  for (int v = 0; v < 65536; ++v) {
    // seen is the number of samples with values up to v, so the first v where it exceeds a rank is
    // the value holding that rank; the samples never need sorting.
    seen += counts[std::size_t(v)];
    if (!lowFound && seen > lowRank) {
      low = v;
      lowFound = true;
    }
    if (seen > highRank) {
      high = v;
      break;
    }
  }
  // A flat frame gives low and high the same value, and the division below would be by zero. With
  // a gap of one, samples equal to low come out black.
  if (high <= low) high = low + 1;
  // The square root lifts the dark tones: level 64 of 255 becomes 128, while 0 and 255 stay where
  // they are. Only 256 inputs are possible, so a table replaces a root per sample.
  std::array<std::uint8_t, 256> curve{};
  for (int i = 0; i < 256; ++i)
    curve[std::size_t(i)] = std::uint8_t(std::lround(std::sqrt(i / 255.0) * 255));
  QImage view(w, h, QImage::Format_RGB888);
  for (int y = 0; y < h; ++y) {
    uchar* line = view.scanLine(y);
    for (int x = 0; x < w * 3; ++x) {
      const int v = picked[std::size_t(y) * w * 3 + x];
      // With low 1000 and high 5000, a sample of 2000 gives 1000 * 255 / 4000 = 63, which the
      // curve turns into 127. Samples outside the two points are clamped, which also keeps the
      // table index in range.
      const int linear = std::clamp((v - low) * 255 / (high - low), 0, 255);
      line[x] = curve[std::size_t(linear)];
    }
  }
  return view;
}

// Gives the full name of the item at the point or, off every item, of the closest one; only an
// empty list gives an empty string. The point is in viewport coordinates, as indexAt and
// visualItemRect expect.
QString FileListHint(const QListWidget& list, QPoint point) {
  const int count = list.count();
  if (count == 0) return {};
  int row = list.indexAt(point).row();
  if (row < 0) {
    // Off every item: the nearest one, as a list box answers a point query.
    long long nearest = std::numeric_limits<long long>::max();
    for (int i = 0; i < count; ++i) {
      const QRect rect = list.visualItemRect(list.item(i));
      // Distance to the rectangle along one axis, zero while the point lies within its span. A
      // point 5 to the right and 3 below scores 25 + 9 = 34.
      const long long dx = point.x() < rect.left()    ? rect.left() - point.x()
                           : point.x() > rect.right() ? point.x() - rect.right()
                                                      : 0;
      const long long dy = point.y() < rect.top()      ? rect.top() - point.y()
                           : point.y() > rect.bottom() ? point.y() - rect.bottom()
                                                       : 0;
      // The strict comparison lets the earlier row win a tie.
      if (dx * dx + dy * dy < nearest) {
        nearest = dx * dx + dy * dy;
        row = i;
      }
    }
  }
  if (row < 0 || row >= count) return {};
  return list.item(row)->text();
}

// An absolute value is kept and a relative one is taken from the current directory: "results"
// while browsing /data/m31 becomes /data/m31/results. The answer therefore changes with the
// browsed folder, which is why StartRun resolves it once.
std::filesystem::path ResolveFolder(const QString& value) {
  return std::filesystem::path(LocalPath(QDir::current().absoluteFilePath(value)));
}

// Sends the core's messages to message boxes. A message can be raised on the run's thread, while
// widgets may be made only on the application's, so the text is copied and the box queued there.
void InstallMessageBoxHandler() {
  SetMessageHandler([](const std::string& text) {
    const QString message = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        qApp, [message] { ShowMessageBox(message); }, Qt::QueuedConnection);
  });
}

// Runs on the worker thread; hands everything to the windows through queued calls, copying
// the strip's pixels since the run reuses its buffers once the call returns.
class TWindowObserver : public RunObserver {
 public:
  // combine tells whether strips are to be shown; for a normalise run they are dropped before any
  // copying. The gate is held by shared pointer, so queued strip calls can still use it after this
  // observer is gone.
  TWindowObserver(TMainForm* form, bool combine, std::shared_ptr<TRunGate> gate)
      : form_(form), combine_(combine), gate_(std::move(gate)) {}

  void RunStarted(std::int32_t width, std::int32_t height) override {
    Post([form = form_, width, height, combine = combine_] {
      form->RunStartedOnWindows(width, height, combine);
    });
  }

  void Progress(int percent) override {
    Post([form = form_, percent] { form->ProgressOnWindows(percent); });
  }

  void AlignmentProgress(int done, int total) override {
    Post([form = form_, done, total] { form->AlignmentOnWindows(done, total); });
  }

  void StripFinished(const ResultStrip& strip) override {
    // Returning here also skips the gate, so a run without shown strips is never held up by the
    // windows.
    if (!combine_ || strip.Width <= 0 || strip.Rows <= 0) return;
    const auto rowBytes = static_cast<std::size_t>(strip.Width) * 3;
    // Checked before copying because the loop below trusts the size: a strip of 1000 x 64 needs
    // 192000 bytes, three to a pixel.
    if (strip.DisplayRGB.size() < rowBytes * static_cast<std::size_t>(strip.Rows)) return;
    QImage rows(strip.Width, strip.Rows, QImage::Format_RGB888);
    for (int y = 0; y < strip.Rows; ++y) {
      // Copied row by row because QImage pads its lines to four bytes: a row 5 pixels wide has 15
      // bytes in the strip but takes 16 in the image.
      std::memcpy(rows.scanLine(y), strip.DisplayRGB.data() + rowBytes * y, rowBytes);
    }
    if (gate_->Abandoned()) return;
    // Armed before posting, since the window may handle the call at once; arming afterwards could
    // come later than the Open it is meant to wait for.
    gate_->Arm();
    Post([form = form_, gate = gate_, firstRow = strip.FirstRow, rows] {
      form->StripOnWindows(firstRow, rows);
      gate->Open();
    });
    // Keeps the worker here until the strip is drawn, so strips do not pile up as queued images
    // when the window is slower than the run.
    gate_->WaitShown();
  }

  // Answered directly on the worker's thread and not through the window's queue, because the run
  // needs the reply at once.
  bool CancelRequested() override { return gate_->CancelRequested(); }

  // Called by the worker as its very last report. Queued calls to one receiver keep their order,
  // so RunEnded comes after every strip and progress update.
  void Ended(RunOutcome outcome) {
    Post([form = form_, outcome] { form->RunEnded(outcome); });
  }

 private:
  template <typename Call>
  void Post(Call call) {
    // The form is the receiver as well as the target: Qt runs the call on the form's thread and
    // discards it if the form is destroyed first.
    QMetaObject::invokeMethod(form_, std::move(call), Qt::QueuedConnection);
  }

  TMainForm* form_;
  bool combine_;
  std::shared_ptr<TRunGate> gate_;
};

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent),
      gate_(std::make_shared<TRunGate>()),
      currentFolderLabel_(new QLabel(this)),
      driveComboBox1_(new QComboBox(this)),
      fileFilterBox_(new QComboBox(this)),
      directoryListBox1_(new QListWidget(this)),
      fileListBox1_(new QListWidget(this)),
      previewLabel_(new QLabel(this)),
      frameInfoLabel_(new QLabel(this)),
      averageButton_(new QPushButton(QStringLiteral("Average"), this)),
      medianButton_(new QPushButton(QStringLiteral("Median"), this)),
      sigmaClippingButton_(new QPushButton(QStringLiteral("Sigma Clipping"), this)),
      sigmaMedianClippingButton_(new QPushButton(QStringLiteral("Sigma Median Clipping"), this)),
      normaliseButton_(new QPushButton(QStringLiteral("Normalise"), this)),
      resultsFolderEdit_(new QLineEdit(this)),
      resultsFolderButton_(new QToolButton(this)),
      normalisedFolderEdit_(new QLineEdit(this)),
      normalisedFolderButton_(new QToolButton(this)),
      optionsRow_(new QHBoxLayout),
      watcher_(new QFileSystemWatcher(this)),
      refreshTimer_(new QTimer(this)),
      previewTimer_(new QTimer(this)),
      previewPool_(new QThreadPool(this)),
      previewGeneration_(std::make_shared<std::atomic<int>>(0)) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("MainForm"));
  UseFormFont(*this);

  currentFolderLabel_->setObjectName(QStringLiteral("CurrentFolderLabel"));
  currentFolderLabel_->setFixedHeight(20);
  currentFolderLabel_->setMinimumWidth(40);

  driveComboBox1_->setObjectName(QStringLiteral("DriveComboBox1"));
  driveComboBox1_->setFixedSize(185, 22);

  fileFilterBox_->setObjectName(QStringLiteral("FileFilterBox"));
  fileFilterBox_->addItems({kSupportedFrames, kAllFiles});
  // As designed, the list shows every file; the loader decides which it can read.
  fileFilterBox_->setCurrentIndex(1);
  fileFilterBox_->setFixedSize(std::max(kPreviewSide, fileFilterBox_->sizeHint().width()), 22);

  directoryListBox1_->setObjectName(QStringLiteral("DirectoryListBox1"));
  directoryListBox1_->setSelectionMode(QAbstractItemView::SingleSelection);

  fileListBox1_->setObjectName(QStringLiteral("FileListBox1"));
  fileListBox1_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  // Without tracking, moves arrive only while a button is held, and the hover preview would not
  // follow the pointer.
  fileListBox1_->viewport()->setMouseTracking(true);
  // The viewport, not the list, receives the mouse and tooltip events, so the filter goes there.
  fileListBox1_->viewport()->installEventFilter(this);
  // Thousands of names of one length: no need to measure each.
  fileListBox1_->setUniformItemSizes(true);
  for (QListWidget* list : {directoryListBox1_, fileListBox1_}) {
    list->setMinimumSize(100, 60);
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  }

  previewLabel_->setObjectName(QStringLiteral("PreviewLabel"));
  previewLabel_->setFixedSize(kPreviewSide, kPreviewSide);
  previewLabel_->setAlignment(Qt::AlignCenter);
  previewLabel_->setFrameShape(QFrame::StyledPanel);
  frameInfoLabel_->setObjectName(QStringLiteral("FrameInfoLabel"));
  frameInfoLabel_->setWordWrap(true);
  frameInfoLabel_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  frameInfoLabel_->setFixedWidth(kPreviewSide);
  frameInfoLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);

  const struct {
    QPushButton* button;
    const char* name;
    int designedWidth;
    int gapBefore;
  } buttons[] = {
      {normaliseButton_, "NormaliseButton", 75, 0},
      {sigmaMedianClippingButton_, "SigmaMedianClippingButton", 123, 5},
      {sigmaClippingButton_, "SigmaClippingButton", 83, 13},
      {medianButton_, "MedianButton", 75, 13},
      {averageButton_, "AverageButton", 75, 13},
  };
  // Left to right as designed; a button grows when the desktop's font needs more room than
  // the design gave its text, and the gaps give way first.
  auto* buttonRow = new QHBoxLayout;
  buttonRow->setSpacing(2);
  for (const auto& b : buttons) {
    b.button->setObjectName(QString::fromLatin1(b.name));
    b.button->setFixedSize(std::max(b.designedWidth, b.button->sizeHint().width()), 25);
    // The layout already puts 2 pixels between buttons, so the spacer carries just the rest: a
    // designed gap of 13 is 11 of spacer plus 2 of spacing.
    if (b.gapBefore > 2) {
      buttonRow->addSpacerItem(
          new QSpacerItem(b.gapBefore - 2, 0, QSizePolicy::Preferred, QSizePolicy::Minimum));
    }
    buttonRow->addWidget(b.button);
  }
  buttonRow->addStretch(1);

  const struct {
    QLineEdit* edit;
    QToolButton* button;
    const char* editName;
    const char* buttonName;
    QString label;
    QString key;
    QString fallback;
  } folders[] = {
      {resultsFolderEdit_, resultsFolderButton_, "ResultsFolderEdit", "ResultsFolderButton",
       QStringLiteral("Results folder:"), kResultsFolderKey, kResultsFolderDefault},
      {normalisedFolderEdit_, normalisedFolderButton_, "NormalisedFolderEdit",
       "NormalisedFolderButton", QStringLiteral("Normalised folder:"), kNormalisedFolderKey,
       kNormalisedFolderDefault},
  };
  auto* settingsGrid = new QGridLayout;
  settingsGrid->setHorizontalSpacing(4);
  settingsGrid->setVerticalSpacing(6);
  QSettings settings = ProgramSettings();
  int settingsRow = 0;
  for (const auto& f : folders) {
    auto* label = new QLabel(f.label, this);
    label->setFixedSize(std::max(112, label->sizeHint().width()), 22);
    label->setBuddy(f.edit);
    f.edit->setObjectName(QString::fromLatin1(f.editName));
    f.edit->setFixedHeight(22);
    f.edit->setMinimumWidth(120);
    // setText does not emit editingFinished, so loading a setting does not write it back.
    f.edit->setText(settings.value(f.key, f.fallback).toString());
    f.button->setObjectName(QString::fromLatin1(f.buttonName));
    f.button->setText(QStringLiteral("..."));
    f.button->setFixedSize(30, 22);
    auto* editAndButton = new QHBoxLayout;
    editAndButton->setSpacing(6);
    editAndButton->addWidget(f.edit, 1);
    editAndButton->addWidget(f.button);
    settingsGrid->addWidget(label, settingsRow, 0);
    settingsGrid->addLayout(editAndButton, settingsRow, 1);
    ++settingsRow;
    // The table of folders ends with the constructor, so the handlers below capture copies of its
    // values and not references into it.
    QLineEdit* edit = f.edit;
    const QString key = f.key;
    const QString fallback = f.fallback;
    connect(edit, &QLineEdit::editingFinished, this,
            [this, edit, key, fallback] { SaveFolderSetting(edit, key, fallback); });
    connect(f.button, &QToolButton::clicked, this, [this, edit, key] { PickFolder(edit, key); });
  }
  optionsRow_->setObjectName(QStringLiteral("OptionsRow"));
  optionsRow_->setSpacing(8);
  settingsGrid->addLayout(optionsRow_, settingsRow, 0, 1, 2);
  // Brightness and Linear FITS for the combines, beside the two folders.
  resultOptions_ = new TResultOptions(this);
  settingsGrid->addWidget(resultOptions_->BrightnessRow(), 0, 2);
  settingsGrid->addWidget(resultOptions_->BandRow(), 1, 2);
  // The Align choice shares the row of Linear FITS, so the window keeps its designed width.
  alignBox_ = AddAlignChoice(this, qobject_cast<QBoxLayout*>(resultOptions_->BandRow()->layout()));
  settingsGrid->setColumnStretch(1, 1);  // the folders take what the window gains

  // The designed places at the designed size: margins 40 left, 20 top, 50 right, 10 bottom;
  // the lists take whatever the window gains.
  auto* chooserRow = new QHBoxLayout;
  chooserRow->setSpacing(0);
  chooserRow->addSpacing(24);
  chooserRow->addWidget(driveComboBox1_);
  chooserRow->addStretch(1);
  chooserRow->addWidget(fileFilterBox_);

  auto* previewColumn = new QVBoxLayout;
  previewColumn->setSpacing(6);
  previewColumn->addWidget(previewLabel_);
  previewColumn->addWidget(frameInfoLabel_, 1);
  auto* listsRow = new QHBoxLayout;
  listsRow->setSpacing(0);
  listsRow->addWidget(directoryListBox1_, 1);
  listsRow->addSpacing(12);
  listsRow->addWidget(fileListBox1_, 1);
  listsRow->addSpacing(12);
  listsRow->addLayout(previewColumn);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(40, 20, 50, 10);
  layout->setSpacing(0);
  layout->addWidget(currentFolderLabel_);
  layout->addSpacing(8);
  layout->addLayout(chooserRow);
  layout->addSpacing(10);
  layout->addLayout(listsRow, 1);
  layout->addSpacing(15);
  layout->addLayout(buttonRow);
  layout->addSpacing(11);
  layout->addLayout(settingsGrid);
  setGeometry(384, 156, 571, 432);
  // Places the controls now, not at the first show: the window can be read before it is.
  layout->activate();

  // Each call puts the second widget right after the first, so the calls form one chain and must
  // stay in this order. The buttons are visited from Average to Normalise, the reverse of their
  // order on screen.
  setTabOrder(driveComboBox1_, directoryListBox1_);
  setTabOrder(directoryListBox1_, fileListBox1_);
  setTabOrder(fileListBox1_, averageButton_);
  setTabOrder(averageButton_, medianButton_);
  setTabOrder(medianButton_, sigmaClippingButton_);
  setTabOrder(sigmaClippingButton_, sigmaMedianClippingButton_);
  setTabOrder(sigmaMedianClippingButton_, normaliseButton_);
  setTabOrder(normaliseButton_, resultsFolderEdit_);
  setTabOrder(resultsFolderEdit_, resultsFolderButton_);
  setTabOrder(resultsFolderButton_, normalisedFolderEdit_);
  setTabOrder(normalisedFolderEdit_, normalisedFolderButton_);
  setTabOrder(normalisedFolderButton_, fileFilterBox_);

  // activated fires only for a choice by the user. RefreshLists sets the index from code, and with
  // currentIndexChanged that would change the folder again from inside a refresh.
  connect(driveComboBox1_, &QComboBox::activated, this, &TMainForm::DriveComboBox1Change);
  connect(directoryListBox1_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { DirectoryListBox1Activate(item->text()); });
  connect(fileFilterBox_, &QComboBox::currentIndexChanged, this, [this] { RefreshLists(true); });
  connect(fileListBox1_, &QListWidget::itemSelectionChanged, this,
          &TMainForm::FileSelectionChanged);
  // Both signals are needed: the preview follows the cursor and the info line the selection, and
  // either can change without the other.
  connect(fileListBox1_, &QListWidget::currentItemChanged, this, &TMainForm::FileSelectionChanged);
  connect(averageButton_, &QPushButton::clicked, this, &TMainForm::AverageButtonClick);
  connect(medianButton_, &QPushButton::clicked, this, &TMainForm::MedianButtonClick);
  connect(sigmaClippingButton_, &QPushButton::clicked, this, &TMainForm::SigmaClippingButtonClick);
  connect(sigmaMedianClippingButton_, &QPushButton::clicked, this,
          &TMainForm::SigmaMedianClippingButtonClick);
  connect(normaliseButton_, &QPushButton::clicked, this, &TMainForm::NormaliseButtonClick);

  auto* refreshKey = new QShortcut(QKeySequence(Qt::Key_F5), this);
  connect(refreshKey, &QShortcut::activated, this, &TMainForm::Refresh);
  // A copy of many files changes the folder many times: read it once they have settled.
  refreshTimer_->setSingleShot(true);
  // Starting a running timer restarts it, so changes arriving 100 ms apart keep putting the
  // refresh off until 250 ms pass without one.
  refreshTimer_->setInterval(250);
  connect(refreshTimer_, &QTimer::timeout, this, &TMainForm::Refresh);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, refreshTimer_,
          qOverload<>(&QTimer::start));

  // One preview at a time, and only of the frame the cursor rests on.
  previewPool_->setMaxThreadCount(1);
  previewTimer_->setSingleShot(true);
  previewTimer_->setInterval(120);
  connect(previewTimer_, &QTimer::timeout, this, &TMainForm::RequestPreview);

  // Drives come first, because RefreshLists looks up the current folder's volume among them.
  RefreshDrives();
  RefreshLists();
  WatchCurrentFolder();
}

TMainForm::~TMainForm() {
  // Preview jobs post to this window: none may be left running.
  ++*previewGeneration_;
  // clear() drops jobs that have not started and waitForDone() lets a running one finish; the
  // raised generation makes that one give up at its next stale() check.
  previewPool_->clear();
  previewPool_->waitForDone();
  // Null when no run was started or the finished thread has already deleted itself, which a
  // QPointer notices.
  if (worker_) {
    // The run stops at its next strip or frame; its queued calls die with this window.
    gate_->RequestCancel();
    // This thread is about to block in wait() and can draw nothing more. Abandoning the gate first
    // keeps the worker from waiting for a strip to be shown while this thread waits for the
    // worker.
    gate_->Abandon();
    worker_->wait();
    // The deleteLater tied to finished needs this thread's event loop, which may no longer be
    // running, so the thread object is deleted directly.
    delete worker_.data();
  }
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // Closing the main window ends the program, a run included: Computing must not hold the
  // program up by asking.
  if (progressForm_) progressForm_->AllowClosing();
  QWidget::closeEvent(event);
}

// Keeps plain pointers without ownership, and either may be null: the run then goes on without
// that window. The progress window gets the same gate the observer polls, so both ends of a cancel
// meet in one object.
void TMainForm::UseWindows(TProgressForm* progressForm, TImageForm* imageForm) {
  progressForm_ = progressForm;
  imageForm_ = imageForm;
  if (progressForm_) progressForm_->UseGate(gate_);
}

QString TMainForm::ResultsFolder() const {
  return resultsFolderEdit_->text();
}
QString TMainForm::NormalisedFolder() const {
  return normalisedFolderEdit_->text();
}

// Setting the text from code emits no editingFinished, so the value is saved explicitly. An empty
// value ends up as the default folder.
void TMainForm::SetResultsFolder(const QString& value) {
  resultsFolderEdit_->setText(value);
  SaveFolderSetting(resultsFolderEdit_, kResultsFolderKey, kResultsFolderDefault);
}

void TMainForm::SetNormalisedFolder(const QString& value) {
  normalisedFolderEdit_->setText(value);
  SaveFolderSetting(normalisedFolderEdit_, kNormalisedFolderKey, kNormalisedFolderDefault);
}

// Blank or all-space text is replaced by the fallback in the field itself, so the field and the
// stored setting agree. Other text is stored as typed, without trimming.
void TMainForm::SaveFolderSetting(QLineEdit* edit, const QString& key, const QString& fallback) {
  if (edit->text().trimmed().isEmpty()) edit->setText(fallback);
  QSettings settings = ProgramSettings();
  settings.setValue(key, edit->text());
}

void TMainForm::PickFolder(QLineEdit* edit, const QString& key) {
  const QString start = QString::fromStdString(ResolveFolder(edit->text()).string());
  const QString chosen = QFileDialog::getExistingDirectory(this, QString(), start);
  // An empty answer means the user cancelled the dialog; the setting stays as it was.
  if (chosen.isEmpty()) return;
  edit->setText(chosen);
  SaveFolderSetting(edit, key, chosen);
}

// Finds the mount point holding the path, in the same form RefreshDrives stores as item data, so
// that the two can be matched. The root folder stands in when the volume cannot be determined.
QString VolumeRootOf(const QString& path) {
  const QStorageInfo volume(path);
  return volume.isValid() && !volume.rootPath().isEmpty() ? volume.rootPath() : QDir::rootPath();
}

void TMainForm::RefreshDrives() {
  QList<QStorageInfo> volumes = QStorageInfo::mountedVolumes();
  std::sort(volumes.begin(), volumes.end(), [](const QStorageInfo& a, const QStorageInfo& b) {
    return a.rootPath() < b.rootPath();
  });
  driveComboBox1_->clear();
  for (const QStorageInfo& volume : volumes) {
    // Volumes that are not ready are left out, as choosing one could not show a folder.
    if (!volume.isValid() || !volume.isReady()) continue;
    driveComboBox1_->addItem(volume.rootPath(), volume.rootPath());
  }
  // Inside a container or chroot the mount table may name no reachable volume; the root
  // folder is always there.
  if (driveComboBox1_->count() == 0) driveComboBox1_->addItem(QDir::rootPath(), QDir::rootPath());
}

// Reads the current folder again into both lists. With keepSelection, the selected names, cursor
// and scroll position are carried over by name, since row numbers shift when files come or go;
// names that have vanished simply drop out.
void TMainForm::RefreshLists(bool keepSelection) {
  QSet<QString> selected;  // a folder may hold thousands of frames
  QString current;
  int scrolled = 0;
  if (keepSelection) {
    for (const QListWidgetItem* item : fileListBox1_->selectedItems())
      selected.insert(item->text());
    if (fileListBox1_->currentItem()) current = fileListBox1_->currentItem()->text();
    scrolled = fileListBox1_->verticalScrollBar()->value();
  }
  const QDir folder = QDir::current();
  const QString path = folder.absolutePath();
  currentFolderLabel_->setText(QDir::toNativeSeparators(path));
  directoryListBox1_->setToolTip(QDir::toNativeSeparators(path));

  const int drive = driveComboBox1_->findData(VolumeRootOf(path));
  if (drive >= 0) driveComboBox1_->setCurrentIndex(drive);

  // Unsorted because NaturalLess orders the names next; a sort by Qt first would be wasted.
  QStringList folders = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
  std::sort(folders.begin(), folders.end(), NaturalLess);
  directoryListBox1_->clear();
  // Added after sorting so that it stays on top, and left out at the root, which has no parent.
  if (!folder.isRoot()) directoryListBox1_->addItem(kParentEntry);
  directoryListBox1_->addItems(folders);

  QStringList files = folder.entryList(QDir::Files, QDir::Unsorted);
  if (fileFilterBox_->currentText() == kSupportedFrames) {
    files.removeIf([](const QString& name) { return !IsSupportedFrameName(name); });
  }
  std::sort(files.begin(), files.end(), NaturalLess);
  {
    // Clearing and refilling would otherwise fire the selection and cursor signals for half-built
    // states. The single call to FileSelectionChanged after this block replaces them.
    const QSignalBlocker quiet(fileListBox1_);
    fileListBox1_->clear();
    fileListBox1_->setToolTip(QString());
    fileListBox1_->addItems(files);
    // One selection of runs of rows: item by item, thousands of selected names take seconds.
    QItemSelection selection;
    const QAbstractItemModel* model = fileListBox1_->model();
    int runStart = -1;
    const int count = fileListBox1_->count();
    // Goes one step past the last row so that a run reaching the end is closed too. With rows 2,
    // 3, 4 and 7 of eight chosen, i = 5 adds 2 to 4 and i = 8 adds 7.
    for (int i = 0; i <= count; ++i) {
      const bool chosen = i < count && selected.contains(fileListBox1_->item(i)->text());
      if (chosen && runStart < 0) runStart = i;
      if (!chosen && runStart >= 0) {
        selection.select(model->index(runStart, 0), model->index(i - 1, 0));
        runStart = -1;
      }
      if (i < count && fileListBox1_->item(i)->text() == current) {
        // NoUpdate moves only the cursor; the default would also select this row and disturb the
        // selection being restored.
        fileListBox1_->setCurrentItem(fileListBox1_->item(i), QItemSelectionModel::NoUpdate);
      }
    }
    fileListBox1_->selectionModel()->select(selection, QItemSelectionModel::Select);
  }
  fileListBox1_->verticalScrollBar()->setValue(scrolled);
  FileSelectionChanged();
  emit FilesListed();
}

// Keeps exactly the current folder under watch. The check is there because QFileSystemWatcher logs
// a warning when asked to remove an empty list.
void TMainForm::WatchCurrentFolder() {
  if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
  watcher_->addPath(QDir::currentPath());
}

void TMainForm::Refresh() {
  RefreshLists(true);
}

// The one way to another folder, used by the drive box, the folder list and session restore. If
// the directory cannot be entered, the process stays where it was; the lists, the watch and the
// saved setting all read the current directory back and so stay consistent with each other.
void TMainForm::ChangeFolder(const QString& path) {
  QDir::setCurrent(path);
  // The hovered name belongs to the folder just left, and RequestPreview would look for it in the
  // new one.
  hoveredFile_.clear();
  RefreshLists();
  WatchCurrentFolder();
  ProgramSettings().setValue(kLastFolderKey, QDir::currentPath());
}

void TMainForm::DriveComboBox1Change(int index) {
  if (index < 0) return;
  ChangeFolder(driveComboBox1_->itemData(index).toString());
}

void TMainForm::DirectoryListBox1Activate(const QString& entry) {
  ChangeFolder(QDir::current().absoluteFilePath(entry));
}

// Returns bare names in list order, whatever order the user clicked them in, so a run gets its
// frames in natural order.
std::vector<std::string> TMainForm::SelectedFileNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < fileListBox1_->count(); ++i) {
    const QListWidgetItem* item = fileListBox1_->item(i);
    if (item->isSelected()) names.push_back(LocalPath(item->text()));
  }
  return names;
}

void TMainForm::FileSelectionChanged() {
  // Restarts the 120 ms wait, so holding an arrow key down the list loads no frames until it
  // stops.
  previewTimer_->start();
}

namespace {

// The result of one look; a null view means there is nothing to show, while info can still say
// why.
struct TGlance {
  QString info;
  QImage view;
};

// What a look at one frame finds: its record as a line, and (when asked for and not too
// large) its stretched view. stale() tells that the look is no longer wanted.
TGlance GlanceAt(const QString& name, const QString& path, bool wantView,
                 const std::function<bool()>& stale) {
  TGlance glance;
  if (!IsSupportedFrameName(name)) {
    // The loader would say so in a message box; a glance stays quiet.
    glance.info = name + QStringLiteral(": not a supported frame");
    return glance;
  }
  try {
    TImgRec image;
    PixelBuffer buffer;
    const std::string file = LocalPath(path);
    if (!DescribeImage(file, image, false)) {
      glance.info = name + QStringLiteral(": cannot be read");
      return glance;
    }
    glance.info = DescribeRecord(name, image);
    // Two bytes per sample, with the first factor widened so the product cannot overflow an int. A
    // 6000 x 4000 frame in three channels takes 144,000,000 bytes and passes the cap of
    // 536,870,912; 10000 x 10000 takes 600,000,000 and is only described.
    const std::int64_t bytes =
        std::int64_t(image.Width) * image.Height * std::max(image.Channels, 1) * 2;
    if (bytes > kPreviewByteCap) {
      glance.info += QStringLiteral(" (too large to preview)");
      return glance;
    }
    // The last chance to stop before the samples are read, by far the larger share of the work.
    if (!wantView || stale()) return glance;
    LoadAndTransformImage(file, image, buffer, 16, true, false);
    // StretchedPreview cannot check the buffer's length itself, so the buffer must hold at least
    // the bytes worked out above.
    if (image.Loaded && buffer.Size() >= std::size_t(bytes)) {
      glance.view = StretchedPreview(buffer.Words(), image.Width, image.Height, image.Channels,
                                     kPreviewSide - 2);
    }
  } catch (const std::exception&) {
    // Caught here because this runs inside a pool job, which must not let an exception out. A
    // description already found is replaced, as the frame failed on reading.
    glance.info = name + QStringLiteral(": cannot be read");
  }
  return glance;
}

}  // namespace

void TMainForm::RequestPreview() {
  // Raising the number makes every earlier job stale at once; clear() then removes those still
  // waiting, and the one running finds out by asking stale().
  const int generation = ++*previewGeneration_;
  previewPool_->clear();
  // The preview follows the mouse over the list, else the list's cursor; the line describes
  // the one selected frame.
  QString previewName = hoveredFile_;
  if (previewName.isEmpty() && fileListBox1_->currentItem()) {
    previewName = fileListBox1_->currentItem()->text();
  }
  const QList<QListWidgetItem*> selected = fileListBox1_->selectedItems();
  const QString infoName = selected.size() == 1 ? selected.front()->text() : QString();
  // With none or several selected there is no frame to describe, so the line is settled here
  // without waiting for the job.
  if (selected.size() != 1) {
    frameInfoLabel_->setText(
        selected.isEmpty() ? QString() : QStringLiteral("%1 files selected").arg(selected.size()));
  }
  // Taken now because the current directory may have changed by the time the job runs.
  const QDir folder = QDir::current();
  QPointer<TMainForm> self(this);
  auto latest = previewGeneration_;
  previewPool_->start([self, latest, generation, folder, previewName, infoName] {
    const auto stale = [&] { return latest->load() != generation; };
    if (stale()) return;
    TGlance info;
    TGlance preview;
    if (!infoName.isEmpty()) {
      // When the previewed frame is also the selected one, a single look gives both the line and
      // the view, and the file is read once. Otherwise the selected frame is only described and
      // the hovered one gets its own look below.
      info = GlanceAt(infoName, folder.absoluteFilePath(infoName), infoName == previewName, stale);
      if (infoName == previewName) preview = info;
    }
    if (!previewName.isEmpty() && previewName != infoName) {
      preview = GlanceAt(previewName, folder.absoluteFilePath(previewName), true, stale);
    }
    if (stale()) return;
    // Tells ShowPreview whether the line is its to write; without it, an empty info would wipe out
    // the "files selected" text.
    const bool hasInfo = !infoName.isEmpty();
    QMetaObject::invokeMethod(
        self.data(),
        [self, generation, previewName, hasInfo, info = info.info, view = preview.view] {
          if (self) self->ShowPreview(generation, previewName, hasInfo, info, view);
        },
        Qt::QueuedConnection);
  });
}

void TMainForm::ShowPreview(int generation, const QString& file, bool hasInfo, const QString& info,
                            const QImage& view) {
  // Checked again on the window's thread, since a newer request may have been made while this call
  // sat in the queue.
  if (generation != previewGeneration_->load()) return;
  // Names a file only when its picture is really on show; the signal below is sent in either case.
  previewedFile_ = view.isNull() ? QString() : file;
  previewLabel_->setPixmap(view.isNull() ? QPixmap() : QPixmap::fromImage(view));
  if (hasInfo) frameInfoLabel_->setText(info);
  emit PreviewShown(file);
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == fileListBox1_->viewport()) {
    if (event->type() == QEvent::MouseMove) {
      FileListBox1MouseMove(static_cast<QMouseEvent*>(event)->position().toPoint());
    } else if (event->type() == QEvent::Leave && !hoveredFile_.isEmpty()) {
      // Once the mouse has left, the preview goes back to the list's cursor; an empty name is how
      // RequestPreview knows to do that.
      hoveredFile_.clear();
      previewTimer_->start();
    } else if (event->type() == QEvent::ToolTip) {
      const auto* help = static_cast<QHelpEvent*>(event);
      // Brings the hint up to date for this very point, as a tooltip event may come without a move
      // before it.
      FileListBox1MouseMove(help->pos());
      // The hint is empty only when the list is, because FileListHint otherwise settles on the
      // nearest row.
      if (fileListBox1_->toolTip().isEmpty()) {
        QToolTip::hideText();
      } else {
        QToolTip::showText(help->globalPos(), fileListBox1_->toolTip(), fileListBox1_->viewport());
      }
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

// The tooltip and the preview use different rules: the tooltip names the nearest row even below
// the last item, while the preview follows only an item truly under the pointer.
void TMainForm::FileListBox1MouseMove(QPoint point) {
  fileListBox1_->setToolTip(FileListHint(*fileListBox1_, point));
  const QListWidgetItem* under = fileListBox1_->itemAt(point);
  const QString hovered = under ? under->text() : QString();
  // Moving within one row must not restart the timer, or the preview would wait for the mouse to
  // stand still.
  if (hovered != hoveredFile_) {
    hoveredFile_ = hovered;
    previewTimer_->start();
  }
}

void TMainForm::AverageButtonClick() {
  StartCombine(AverageOperation());
}
void TMainForm::MedianButtonClick() {
  StartCombine(MedianOperation());
}
void TMainForm::SigmaClippingButtonClick() {
  StartCombine(SigmaClippingOperation());
}
void TMainForm::SigmaMedianClippingButtonClick() {
  StartCombine(SigmaMedianClippingOperation());
}
void TMainForm::NormaliseButtonClick() {
  StartNormalise();
}

// The run keeps the address of op and uses it on the worker thread, so op must outlive the run and
// cannot be a temporary.
void TMainForm::StartCombine(const CombineOperation& op) {
  StartRun(&op);
}

// A null operation is what tells StartRun to normalise.
void TMainForm::StartNormalise() {
  StartRun(nullptr);
}

// Prepares and launches a run, combining when op is set and normalising when it is null.
// Everything read from widgets is read here, on the window's thread; the worker gets only copies
// and the observer.
void TMainForm::StartRun(const CombineOperation* op) {
  // A second run would share the first one's working state; it does not start, so it leaves
  // the running one's cancel request alone.
  if (running_) return;
  gate_->ClearCancel();
  const bool combine = op != nullptr;

  // The selection and the folder are taken once: the lists stay usable during the run.
  const std::filesystem::path folder = std::filesystem::path(LocalPath(QDir::currentPath()));
  std::vector<std::string> frames = SelectedFileNames();
  // The names become full paths, "a.fit" in /data/m31 giving /data/m31/a.fit, because the user may
  // browse elsewhere during the run and change the current directory.
  for (std::string& frame : frames) frame = (folder / frame).string();
  const std::filesystem::path output =
      ResolveFolder(combine ? ResultsFolder() : NormalisedFolder());

  // Set before the worker exists and cleared only in RunEnded, so it covers the whole time in
  // which reports may still arrive.
  running_ = true;
  runIsCombine_ = combine;
  resultShownForRun_ = false;
  runResultFile_ =
      combine ? QFile::decodeName((output / op->ResultFileName).string().c_str()) : QString();
  // The clicked button goes grey next: focus must not fall through to a text field, where the
  // next key typed would replace a setting.
  fileListBox1_->setFocus(Qt::OtherFocusReason);
  SetOperationButtonsEnabled(false);
  runName_ = combine ? QString::fromLatin1(op->Name) : QStringLiteral("Normalise");
  // The count is taken here, before the frames are moved into the worker's closure further down.
  if (progressForm_) progressForm_->BeginRun(runName_, int(frames.size()));
  // Normalise shows its window before it looks at the selection; a combine run only once
  // its frames have passed the checks.
  if (!combine && progressForm_) progressForm_->ShowForRun();

  StackingOptions runOptions;
  if (combine) resultOptions_->Apply(*op, output, runOptions);
  ApplyAlignChoice(*alignBox_, runOptions.Alignment);

  // Shared with the closure, which keeps the observer alive for as long as the worker uses it.
  auto observer = std::make_shared<TWindowObserver>(this, combine, gate_);
  QThread* worker = QThread::create([observer, op, frames = std::move(frames), output, runOptions] {
    // Starts as Failed, so a run that throws reports failure without further handling.
    RunOutcome outcome = RunOutcome::Failed;
    try {
      outcome = op ? StackingRun(frames, *op, output, *observer, runOptions)
                   : NormaliseRun(frames, output, *observer);
    } catch (const std::exception& error) {
      ShowMessage(error.what());
    } catch (...) {
      ShowMessage("Unknown error");
    }
    // Placed after the handlers so that it is sent however the run ended; without it running_
    // would stay set and the buttons grey.
    observer->Ended(outcome);
  });
  worker_ = worker;
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  worker->start();
}

void TMainForm::SetOperationButtonsEnabled(bool enabled) {
  for (QPushButton* button : {averageButton_, medianButton_, sigmaClippingButton_,
                              sigmaMedianClippingButton_, normaliseButton_}) {
    button->setEnabled(enabled);
  }
}

void TMainForm::RunStartedOnWindows(int width, int height, bool combine) {
  if (combine && imageForm_) {
    // The result's size is first known here. The flag set next limits later image updates to runs
    // that opened the window, so a normalise run leaves an earlier result alone.
    imageForm_->ShowForRun(width, height, runName_);
    resultShownForRun_ = true;
  }
  if (progressForm_) {
    if (combine) progressForm_->SetStrips(height / StripHeight);
    progressForm_->ShowForRun();
  }
}

void TMainForm::StripOnWindows(int firstRow, const QImage& rows) {
  // The observer opens the gate when this returns, so the rows must be drawn here and not put off
  // to a later event.
  if (imageForm_) imageForm_->Image()->DrawRows(firstRow, rows);
  emit StripShown(firstRow, rows.height());
}

void TMainForm::ProgressOnWindows(int percent) {
  if (progressForm_) progressForm_->SetProgress(percent);
  if (imageForm_ && resultShownForRun_) imageForm_->SetRunProgress(percent);
  emit ProgressReported(percent);
}

void TMainForm::AlignmentOnWindows(int done, int total) {
  if (!progressForm_) {
    emit AlignmentReported(done, total);
    return;
  }
  // The frames are aligned before the result's size is known: the window shows that phase.
  if (!progressForm_->isVisible()) progressForm_->ShowForRun();
  progressForm_->SetAlignment(done, total);
  // Sent with or without a progress window, so listeners hear of each aligned frame either way.
  emit AlignmentReported(done, total);
}

void TMainForm::RunEnded(RunOutcome outcome) {
  if (progressForm_) progressForm_->EndRun();
  if (imageForm_ && resultShownForRun_) {
    // Done and cancelled are passed as separate flags; a failed run is the case where both are
    // false.
    imageForm_->RunEnded(outcome == RunOutcome::Done, outcome == RunOutcome::Cancelled,
                         runResultFile_);
  }
  // Cleared before OperationFinished is emitted, so a listener may start the next run straight
  // from that signal.
  running_ = false;
  resultShownForRun_ = false;
  SetOperationButtonsEnabled(true);
  // Results and normalised frames may have appeared in the folder shown.
  RefreshLists(true);
  // However the run ended, the next key goes to the frames, never to a setting.
  fileListBox1_->setFocus(Qt::OtherFocusReason);
  emit OperationFinished(outcome);
}

TForms::TForms() = default;
// The windows are held by unique_ptr and do not move themselves, so the pointers given to
// UseWindows stay valid when the set is returned or moved.
TForms::TForms(TForms&&) noexcept = default;
TForms::~TForms() {
  // The main window waits for a run still going, which still reports to the other two.
  MainForm.reset();
}

namespace {

QList<QWidget*> Windows(const TForms& forms) {
  return {forms.MainForm.get(), forms.ProgressForm.get(), forms.ImageForm.get()};
}

// Built from the object name, as in "Windows/MainForm", so renaming a window's object loses its
// saved placement.
QString PlacementKey(const QWidget* window) {
  return QStringLiteral("Windows/") + window->objectName();
}

}  // namespace

void TForms::RestoreSession() {
  QSettings settings = ProgramSettings();
  for (QWidget* window : Windows(*this)) {
    const QByteArray placement = settings.value(PlacementKey(window)).toByteArray();
    if (window && !placement.isEmpty()) window->restoreGeometry(placement);
  }
  const QString folder = settings.value(kLastFolderKey).toString();
  // The saved folder may have been deleted or unmounted since; the window then stays in the folder
  // it already shows.
  if (MainForm && !folder.isEmpty() && QFileInfo(folder).isDir()) MainForm->ChangeFolder(folder);
}

// Stores only the placements: the last folder is already written on each ChangeFolder, and the
// output folders whenever they are edited.
void TForms::SaveSession() const {
  QSettings settings = ProgramSettings();
  for (QWidget* window : Windows(*this)) {
    if (window) settings.setValue(PlacementKey(window), window->saveGeometry());
  }
}

TForms CreateForms() {
  TForms forms;
  forms.MainForm = std::make_unique<TMainForm>();
  forms.ProgressForm = std::make_unique<TProgressForm>();
  forms.ImageForm = std::make_unique<TImageForm>();
  // Comes last because the main window only borrows the other two, which must exist by now.
  forms.MainForm->UseWindows(forms.ProgressForm.get(), forms.ImageForm.get());
  return forms;
}

}  // namespace framestack::gui
