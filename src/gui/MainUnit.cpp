#include "gui/MainUnit.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QHelpEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStorageInfo>
#include <QThread>
#include <QToolButton>
#include <QToolTip>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "core/Messages.h"
#include "core/combine/StackingRun.h"
#include "core/normalise/Normalise.h"
#include "gui/FormFont.h"
#include "gui/ImageUnit.h"
#include "gui/ProgressUnit.h"

namespace framestack::gui {

namespace {

const QString kResultsFolderKey = QStringLiteral("ResultsFolder");
const QString kNormalisedFolderKey = QStringLiteral("NormalisedFolder");
const QString kResultsFolderDefault = QStringLiteral("results");
const QString kNormalisedFolderDefault = QStringLiteral("normalised");
const QString kParentEntry = QStringLiteral("..");

QSettings Settings() {
  return QSettings(QStringLiteral("framestack"), QStringLiteral("framestack"));
}

std::string LocalPath(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

void ShowMessageBox(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                              QMessageBox::Ok);
  box->setObjectName(QStringLiteral("MessageBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Modal for the user, but without a nested event loop: the run's updates keep arriving.
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
}

// The row was laid out for a narrower font than most desktops have: when a text does not fit,
// its button grows and the row is spread evenly between the lists' left and right edges.
void FitButtonRow(const QList<QPushButton*>& row, int rightEdge) {
  QList<int> widths;
  int total = 0;
  bool fits = true;
  for (QPushButton* button : row) {
    widths << std::max(button->width(), button->sizeHint().width());
    fits = fits && widths.back() == button->width();
    total += widths.back();
  }
  if (fits) return;
  const int left = row.front()->x();
  const int gaps = int(row.size()) - 1;
  const int gap = std::max(2, (rightEdge + 1 - left - total) / std::max(1, gaps));
  int x = left;
  for (qsizetype i = 0; i < row.size(); ++i) {
    row[i]->setGeometry(x, row[i]->y(), widths[i], row[i]->height());
    x += widths[i] + gap;
  }
}

}  // namespace

QString FileListHint(const QListWidget& list, QPoint point) {
  const int count = list.count();
  if (count == 0) return {};
  int row = list.indexAt(point).row();
  if (row < 0) {
    // Off every item: the nearest one, as a list box answers a point query.
    long long nearest = std::numeric_limits<long long>::max();
    for (int i = 0; i < count; ++i) {
      const QRect rect = list.visualItemRect(list.item(i));
      const long long dx = point.x() < rect.left()    ? rect.left() - point.x()
                           : point.x() > rect.right() ? point.x() - rect.right()
                                                      : 0;
      const long long dy = point.y() < rect.top()      ? rect.top() - point.y()
                           : point.y() > rect.bottom() ? point.y() - rect.bottom()
                                                       : 0;
      if (dx * dx + dy * dy < nearest) {
        nearest = dx * dx + dy * dy;
        row = i;
      }
    }
  }
  if (row < 0 || row >= count) return {};
  return list.item(row)->text();
}

std::filesystem::path ResolveFolder(const QString& value) {
  return std::filesystem::path(LocalPath(QDir::current().absoluteFilePath(value)));
}

void InstallMessageBoxHandler() {
  SetMessageHandler([](const std::string& text) {
    const QString message = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        qApp, [message] { ShowMessageBox(message); }, Qt::QueuedConnection);
  });
}

// Holds the run after each strip until the window has drawn it, so the cancel check that
// follows sees a Cancel pressed while that strip was on its way, and strips never pile up.
class TStripGate {
 public:
  void Arm() {
    std::lock_guard lock(mutex_);
    shown_ = false;
  }
  void Open() {
    std::lock_guard lock(mutex_);
    shown_ = true;
    changed_.notify_all();
  }
  // The window is going away: let the run go on to its end without it.
  void Abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }
  void WaitShown() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return shown_ || abandoned_; });
  }
  bool Abandoned() {
    std::lock_guard lock(mutex_);
    return abandoned_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shown_ = false;
  bool abandoned_ = false;
};

// Runs on the worker thread; hands everything to the windows through queued calls, copying
// the strip's pixels since the run reuses its buffers once the call returns.
class TWindowObserver : public RunObserver {
 public:
  TWindowObserver(TMainForm* form, bool combine, std::shared_ptr<TStripGate> gate)
      : form_(form), combine_(combine), gate_(std::move(gate)) {}

  void RunStarted(std::int32_t width, std::int32_t height) override {
    Post([form = form_, width, height, combine = combine_] {
      form->RunStartedOnWindows(width, height, combine);
    });
  }

  void Progress(int percent) override {
    Post([form = form_, percent] { form->ProgressOnWindows(percent); });
  }

  void StripFinished(const ResultStrip& strip) override {
    if (!combine_ || strip.Width <= 0 || strip.Rows <= 0) return;
    const auto rowBytes = static_cast<std::size_t>(strip.Width) * 3;
    if (strip.DisplayBGR.size() < rowBytes * static_cast<std::size_t>(strip.Rows)) return;
    QImage rows(strip.Width, strip.Rows, QImage::Format_BGR888);
    for (int y = 0; y < strip.Rows; ++y) {
      std::memcpy(rows.scanLine(y), strip.DisplayBGR.data() + rowBytes * y, rowBytes);
    }
    if (gate_->Abandoned()) return;
    gate_->Arm();
    Post([form = form_, gate = gate_, firstRow = strip.FirstRow, rows] {
      form->StripOnWindows(firstRow, rows);
      gate->Open();
    });
    gate_->WaitShown();
  }

  bool CancelRequested() override { return gui::CancelRequested.load(); }

  void Ended(RunOutcome outcome) {
    Post([form = form_, outcome] { form->RunEnded(outcome); });
  }

 private:
  template <typename Call>
  void Post(Call call) {
    QMetaObject::invokeMethod(form_, std::move(call), Qt::QueuedConnection);
  }

  TMainForm* form_;
  bool combine_;
  std::shared_ptr<TStripGate> gate_;
};

TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent),
      currentFolderLabel_(new QLabel(this)),
      driveComboBox1_(new QComboBox(this)),
      directoryListBox1_(new QListWidget(this)),
      fileListBox1_(new QListWidget(this)),
      averageButton_(new QPushButton(QStringLiteral("Average"), this)),
      medianButton_(new QPushButton(QStringLiteral("Median"), this)),
      sigmaClippingButton_(new QPushButton(QStringLiteral("Sigma Clipping"), this)),
      sigmaMedianClippingButton_(new QPushButton(QStringLiteral("Sigma Median Clipping"), this)),
      normaliseButton_(new QPushButton(QStringLiteral("Normalise"), this)),
      resultsFolderEdit_(new QLineEdit(this)),
      resultsFolderButton_(new QToolButton(this)),
      normalisedFolderEdit_(new QLineEdit(this)),
      normalisedFolderButton_(new QToolButton(this)) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("MainForm"));
  setGeometry(384, 156, 571, 432);
  UseFormFont(*this);

  currentFolderLabel_->setObjectName(QStringLiteral("CurrentFolderLabel"));
  currentFolderLabel_->setGeometry(40, 20, 481, 20);

  driveComboBox1_->setObjectName(QStringLiteral("DriveComboBox1"));
  driveComboBox1_->setGeometry(64, 48, 185, 22);

  directoryListBox1_->setObjectName(QStringLiteral("DirectoryListBox1"));
  directoryListBox1_->setGeometry(40, 80, 233, 241);
  directoryListBox1_->setSelectionMode(QAbstractItemView::SingleSelection);

  fileListBox1_->setObjectName(QStringLiteral("FileListBox1"));
  fileListBox1_->setGeometry(288, 80, 233, 241);
  fileListBox1_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  fileListBox1_->viewport()->setMouseTracking(true);
  fileListBox1_->viewport()->installEventFilter(this);

  const struct {
    QPushButton* button;
    const char* name;
    QRect geometry;
  } buttons[] = {
      {averageButton_, "AverageButton", {440, 336, 75, 25}},
      {medianButton_, "MedianButton", {352, 336, 75, 25}},
      {sigmaClippingButton_, "SigmaClippingButton", {256, 336, 83, 25}},
      {sigmaMedianClippingButton_, "SigmaMedianClippingButton", {120, 336, 123, 25}},
      {normaliseButton_, "NormaliseButton", {40, 336, 75, 25}},
  };
  for (const auto& b : buttons) {
    b.button->setObjectName(QString::fromLatin1(b.name));
    b.button->setGeometry(b.geometry);
  }
  FitButtonRow({normaliseButton_, sigmaMedianClippingButton_, sigmaClippingButton_, medianButton_,
                averageButton_},
               fileListBox1_->geometry().right());

  const struct {
    QLineEdit* edit;
    QToolButton* button;
    const char* editName;
    const char* buttonName;
    QString label;
    QString key;
    QString fallback;
    int top;
  } folders[] = {
      {resultsFolderEdit_, resultsFolderButton_, "ResultsFolderEdit", "ResultsFolderButton",
       QStringLiteral("Results folder:"), kResultsFolderKey, kResultsFolderDefault, 372},
      {normalisedFolderEdit_, normalisedFolderButton_, "NormalisedFolderEdit",
       "NormalisedFolderButton", QStringLiteral("Normalised folder:"), kNormalisedFolderKey,
       kNormalisedFolderDefault, 400},
  };
  QSettings settings = Settings();
  for (const auto& f : folders) {
    auto* label = new QLabel(f.label, this);
    label->setGeometry(40, f.top, 112, 22);
    label->setBuddy(f.edit);
    f.edit->setObjectName(QString::fromLatin1(f.editName));
    f.edit->setGeometry(156, f.top, 329, 22);
    f.edit->setText(settings.value(f.key, f.fallback).toString());
    f.button->setObjectName(QString::fromLatin1(f.buttonName));
    f.button->setText(QStringLiteral("..."));
    f.button->setGeometry(491, f.top, 30, 22);
    QLineEdit* edit = f.edit;
    const QString key = f.key;
    const QString fallback = f.fallback;
    connect(edit, &QLineEdit::editingFinished, this,
            [this, edit, key, fallback] { SaveFolderSetting(edit, key, fallback); });
    connect(f.button, &QToolButton::clicked, this, [this, edit, key] { PickFolder(edit, key); });
  }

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

  connect(driveComboBox1_, &QComboBox::activated, this, &TMainForm::DriveComboBox1Change);
  connect(directoryListBox1_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { DirectoryListBox1Activate(item->text()); });
  connect(averageButton_, &QPushButton::clicked, this, &TMainForm::AverageButtonClick);
  connect(medianButton_, &QPushButton::clicked, this, &TMainForm::MedianButtonClick);
  connect(sigmaClippingButton_, &QPushButton::clicked, this, &TMainForm::SigmaClippingButtonClick);
  connect(sigmaMedianClippingButton_, &QPushButton::clicked, this,
          &TMainForm::SigmaMedianClippingButtonClick);
  connect(normaliseButton_, &QPushButton::clicked, this, &TMainForm::NormaliseButtonClick);

  RefreshDrives();
  RefreshLists();
}

TMainForm::~TMainForm() {
  if (worker_) {
    // The run stops at its next strip or frame; its queued calls die with this window.
    CancelRequested = true;
    if (stripGate_) stripGate_->Abandon();
    worker_->wait();
    delete worker_.data();
  }
}

void TMainForm::UseWindows(TProgressForm* progressForm, TImageForm* imageForm) {
  progressForm_ = progressForm;
  imageForm_ = imageForm;
}

QString TMainForm::ResultsFolder() const {
  return resultsFolderEdit_->text();
}
QString TMainForm::NormalisedFolder() const {
  return normalisedFolderEdit_->text();
}

void TMainForm::SetResultsFolder(const QString& value) {
  resultsFolderEdit_->setText(value);
  SaveFolderSetting(resultsFolderEdit_, kResultsFolderKey, kResultsFolderDefault);
}

void TMainForm::SetNormalisedFolder(const QString& value) {
  normalisedFolderEdit_->setText(value);
  SaveFolderSetting(normalisedFolderEdit_, kNormalisedFolderKey, kNormalisedFolderDefault);
}

void TMainForm::SaveFolderSetting(QLineEdit* edit, const QString& key, const QString& fallback) {
  if (edit->text().trimmed().isEmpty()) edit->setText(fallback);
  QSettings settings = Settings();
  settings.setValue(key, edit->text());
}

void TMainForm::PickFolder(QLineEdit* edit, const QString& key) {
  const QString start = QString::fromStdString(ResolveFolder(edit->text()).string());
  const QString chosen = QFileDialog::getExistingDirectory(this, QString(), start);
  if (chosen.isEmpty()) return;
  edit->setText(chosen);
  SaveFolderSetting(edit, key, chosen);
}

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
    if (!volume.isValid() || !volume.isReady()) continue;
    driveComboBox1_->addItem(volume.rootPath(), volume.rootPath());
  }
  // Inside a container or chroot the mount table may name no reachable volume; the root
  // folder is always there.
  if (driveComboBox1_->count() == 0) driveComboBox1_->addItem(QDir::rootPath(), QDir::rootPath());
}

void TMainForm::RefreshLists(bool keepSelection) {
  QStringList selected;
  if (keepSelection) {
    for (const QListWidgetItem* item : fileListBox1_->selectedItems()) selected << item->text();
  }
  const QDir current = QDir::current();
  const QString path = current.absolutePath();
  currentFolderLabel_->setText(QDir::toNativeSeparators(path));
  directoryListBox1_->setToolTip(QDir::toNativeSeparators(path));

  const int drive = driveComboBox1_->findData(VolumeRootOf(path));
  if (drive >= 0) driveComboBox1_->setCurrentIndex(drive);

  directoryListBox1_->clear();
  if (!current.isRoot()) directoryListBox1_->addItem(kParentEntry);
  directoryListBox1_->addItems(
      current.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase));

  fileListBox1_->clear();
  fileListBox1_->setToolTip(QString());
  fileListBox1_->addItems(current.entryList(QDir::Files, QDir::Name | QDir::IgnoreCase));
  for (int i = 0; i < fileListBox1_->count(); ++i) {
    QListWidgetItem* item = fileListBox1_->item(i);
    if (selected.contains(item->text())) item->setSelected(true);
  }
}

void TMainForm::ChangeFolder(const QString& path) {
  QDir::setCurrent(path);
  RefreshLists();
}

void TMainForm::DriveComboBox1Change(int index) {
  if (index < 0) return;
  ChangeFolder(driveComboBox1_->itemData(index).toString());
}

void TMainForm::DirectoryListBox1Activate(const QString& entry) {
  ChangeFolder(QDir::current().absoluteFilePath(entry));
}

std::vector<std::string> TMainForm::SelectedFileNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < fileListBox1_->count(); ++i) {
    const QListWidgetItem* item = fileListBox1_->item(i);
    if (item->isSelected()) names.push_back(LocalPath(item->text()));
  }
  return names;
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (watched == fileListBox1_->viewport()) {
    if (event->type() == QEvent::MouseMove) {
      FileListBox1MouseMove(static_cast<QMouseEvent*>(event)->position().toPoint());
    } else if (event->type() == QEvent::ToolTip) {
      const auto* help = static_cast<QHelpEvent*>(event);
      FileListBox1MouseMove(help->pos());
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

void TMainForm::FileListBox1MouseMove(QPoint point) {
  fileListBox1_->setToolTip(FileListHint(*fileListBox1_, point));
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

void TMainForm::StartCombine(const CombineOperation& op) {
  StartRun(true, &op);
}

void TMainForm::StartNormalise() {
  StartRun(false, nullptr);
}

void TMainForm::StartRun(bool combine, const CombineOperation* op) {
  CancelRequested = false;
  // A second run would share the first one's working state.
  if (running_) return;

  // The selection and the folder are taken once: the lists stay usable during the run.
  const std::filesystem::path folder = std::filesystem::path(LocalPath(QDir::currentPath()));
  std::vector<std::string> frames = SelectedFileNames();
  for (std::string& frame : frames) frame = (folder / frame).string();
  const std::filesystem::path output =
      ResolveFolder(combine ? ResultsFolder() : NormalisedFolder());

  running_ = true;
  SetOperationButtonsEnabled(false);
  // Normalise shows its window before it looks at the selection; a combine run only once
  // its frames have passed the checks.
  if (!combine && progressForm_) progressForm_->ShowForRun();

  stripGate_ = std::make_shared<TStripGate>();
  auto observer = std::make_shared<TWindowObserver>(this, combine, stripGate_);
  QThread* worker = QThread::create([observer, combine, op, frames = std::move(frames), output] {
    RunOutcome outcome = RunOutcome::Failed;
    try {
      outcome = combine ? StackingRun(frames, *op, output, *observer)
                        : NormaliseRun(frames, output, *observer);
    } catch (const std::exception& error) {
      ShowMessage(error.what());
    } catch (...) {
      ShowMessage("Unknown error");
    }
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
  if (combine && imageForm_) imageForm_->ShowForRun(width, height);
  if (progressForm_) progressForm_->ShowForRun();
}

void TMainForm::StripOnWindows(int firstRow, const QImage& rows) {
  if (imageForm_) imageForm_->Image()->DrawRows(firstRow, rows);
  emit StripShown(firstRow, rows.height());
}

void TMainForm::ProgressOnWindows(int percent) {
  if (progressForm_) progressForm_->Gauge()->setValue(std::clamp(percent, 0, 100));
  emit ProgressReported(percent);
}

void TMainForm::RunEnded(RunOutcome outcome) {
  if (progressForm_) progressForm_->hide();
  running_ = false;
  SetOperationButtonsEnabled(true);
  // Results and normalised frames may have appeared in the folder shown.
  RefreshLists(true);
  emit OperationFinished(outcome);
}

TForms::TForms() = default;
TForms::TForms(TForms&&) noexcept = default;
TForms::~TForms() {
  // The main window waits for a run still going, which still reports to the other two.
  MainForm.reset();
}

TForms CreateForms() {
  TForms forms;
  forms.MainForm = std::make_unique<TMainForm>();
  forms.ProgressForm = std::make_unique<TProgressForm>();
  forms.ImageForm = std::make_unique<TImageForm>();
  forms.MainForm->UseWindows(forms.ProgressForm.get(), forms.ImageForm.get());
  return forms;
}

}  // namespace framestack::gui
