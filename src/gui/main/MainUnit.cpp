/*
 * Runs the main window: it turns the chosen frames and settings into a stacking or normalising run
 * and keeps the window in step with it. The five operation slots meet in StartRun, which gathers
 * frames, output folder and options, then hands them to runControl_. RunEnded undoes what StartRun
 * did to the buttons. quitting_ links the two ends: a confirmed quit only requests cancellation,
 * and RunEnded does the closing. UseWindows has to supply the progress and image windows, which
 * are null until then.
 */
#include "gui/main/MainUnit.h"

#include <QAction>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSettings>
#include <QTimer>
#include <QToolButton>

#include "core/run/StackingRun.h"
#include "gui/app/FormFont.h"
#include "gui/app/Paths.h"
#include "gui/app/ProgramSettings.h"
#include "gui/main/FileListBox.h"
#include "gui/main/FrameTable.h"
#include "gui/main/LogPanel.h"
#include "gui/main/MainSettings.h"
#include "gui/options/AlignChoice.h"
#include "gui/options/FrameGroups.h"
#include "gui/options/ResultOptions.h"
#include "gui/options/RunChoices.h"
#include "gui/preview/PreviewWorker.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/run/RunControl.h"

namespace framestack::gui {

// The widgets and timers take this window as parent, so Qt deletes them with it. optionsRow_ is
// made without a parent and belongs to nobody until it is put into a layout. alignBox_,
// resultOptions_ and runChoices_ start as null and are not made in this list, yet StartRun and
// OptionsFor use them unchecked, so they must exist before the first run.
TMainForm::TMainForm(QWidget* parent)
    : QWidget(parent),
      currentFolderLabel_(new QLabel(this)),
      driveComboBox1_(new QComboBox(this)),
      fileFilterBox_(new QComboBox(this)),
      pathBox_(new QComboBox(this)),
      directoryListBox1_(new QListWidget(this)),
      fileListBox1_(new TFileListBox(this)),
      previewLabel_(new QLabel(this)),
      frameInfoLabel_(new QLabel(this)),
      averageButton_(new QPushButton(tr("Average"), this)),
      medianButton_(new QPushButton(tr("Median"), this)),
      sigmaClippingButton_(new QPushButton(tr("Sigma Clipping"), this)),
      sigmaMedianClippingButton_(new QPushButton(tr("Sigma Median Clipping"), this)),
      normaliseButton_(new QPushButton(tr("Normalise"), this)),
      resultsFolderEdit_(new QLineEdit(this)),
      resultsFolderButton_(new QToolButton(this)),
      normalisedFolderEdit_(new QLineEdit(this)),
      normalisedFolderButton_(new QToolButton(this)),
      optionsRow_(new QHBoxLayout),
      watcher_(new QFileSystemWatcher(this)),
      refreshTimer_(new QTimer(this)),
      previewTimer_(new QTimer(this)),
      previewWorker_(new TPreviewWorker(this)),
      runControl_(new TRunControl(this)),
      logPanel_(new TLogPanel(this)),
      frameTable_(new TFrameTable(this)),
      frameTableTimer_(new QTimer(this)) {
  setObjectName(QStringLiteral("MainForm"));
  setWindowTitle(QStringLiteral("framestack"));
  UseFormFont(*this);
  PlaceControls();
  ConnectControls();
  RefreshDrives();
  RefreshLists();
  WatchCurrentFolder();
}

// The worker and the run control are children, deleted only in the QWidget destructor, when this
// class's own members are already gone. Stopping them here keeps late calls from reaching those
// members.
TMainForm::~TMainForm() {
  // Preview jobs and the run post to this window: none may be left running.
  previewWorker_->Stop();
  runControl_->Stop();
}

void TMainForm::closeEvent(QCloseEvent* event) {
  // A run going on is not dropped unasked; once it is over (or cancelled), closing ends the
  // program and Computing must not hold it up by asking again.
  if (Running() && !quitting_) {
    event->ignore();
    AskToQuit();
    return;
  }
  // Null as long as UseWindows has not been called.
  if (progressForm_) progressForm_->AllowClosing();
  QWidget::closeEvent(event);
}

void TMainForm::AskToQuit() {
  // A second attempt to close brings the open question forward instead of stacking another one.
  if (quitQuestion_) {
    quitQuestion_->raise();
    return;
  }
  // Without a nested event loop, so the run goes on showing its strips meanwhile.
  auto* box = new QMessageBox(QMessageBox::Question, windowTitle(),
                              tr("A run is going on. Cancel it and quit?"),
                              QMessageBox::Yes | QMessageBox::No, this);
  box->setObjectName(QStringLiteral("QuitDuringRunQuestion"));
  // Deleting the box on close also clears the QPointer quitQuestion_, so a later attempt to close
  // asks afresh.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  connect(box, &QMessageBox::finished, this, [this](int answer) {
    if (answer != QMessageBox::Yes) return;
    quitting_ = true;
    // The run may have ended while the question was on screen. RunEnded has then already passed
    // without seeing quitting_, so nothing else would close the window.
    if (Running()) {
      Gate()->RequestCancel();  // the window closes when the run has ended
    } else {
      close();
    }
  });
  quitQuestion_ = box;
  box->show();
}

const std::shared_ptr<TRunGate>& TMainForm::Gate() const {
  return runControl_->Gate();
}

bool TMainForm::Running() const {
  return runControl_->Running();
}

void TMainForm::UseWindows(TProgressForm* progressForm, TImageForm* imageForm) {
  progressForm_ = progressForm;
  imageForm_ = imageForm;
  runControl_->UseWindows(progressForm, imageForm);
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

// Blank text, spaces included, is replaced by the fallback in the field as well as in the
// settings, so both agree: three spaces under ResultsFolder become "results". Trimming serves only
// this test; other text is saved as typed.
void TMainForm::SaveFolderSetting(QLineEdit* edit, const QString& key, const QString& fallback) {
  if (edit->text().trimmed().isEmpty()) edit->setText(fallback);
  QSettings settings = ProgramSettings();
  settings.setValue(key, edit->text());
}

void TMainForm::PickFolder(QLineEdit* edit, const QString& key) {
  const QString start = QString::fromStdString(ResolveFolder(edit->text()).string());
  const QString chosen = QFileDialog::getExistingDirectory(this, QString(), start);
  // A cancelled dialog returns an empty string; field and setting then stay as they were.
  if (chosen.isEmpty()) return;
  edit->setText(chosen);
  SaveFolderSetting(edit, key, chosen);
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

// The button's operation is first mapped by the run choices, so StartRun may get a different one.
// Only its address is passed on, so the object returned must outlive this call.
void TMainForm::StartCombine(const CombineOperation& op) {
  StartRun(&OperationFor(op));
}

const CombineOperation& TMainForm::OperationFor(const CombineOperation& op) const {
  return runChoices_->OperationFor(op);
}

// The three sources write into the same options in turn, so where two set the same field the later
// one wins. StartRun passes an operation already mapped by OperationFor.
StackingOptions TMainForm::OptionsFor(const CombineOperation& op) {
  StackingOptions options;
  const std::filesystem::path output = ResolveFolder(ResultsFolder());
  resultOptions_->Apply(op, output, options);
  runChoices_->Apply(op, options);
  ApplyAlignChoice(*alignBox_, options.Alignment);
  return options;
}

void TMainForm::StartNormalise() {
  StartRun(nullptr);
}

void TMainForm::StartRun(const CombineOperation* op) {
  // The slots are public and can be called while the buttons are grey, so the check is needed here
  // too.
  if (Running()) return;
  const bool combine = op != nullptr;
  // The selection and the folder are taken once: the lists stay usable during the run.
  const std::filesystem::path folder = std::filesystem::path(LocalPath(QDir::currentPath()));
  const QStringList names = FramesForRun();
  std::vector<std::string> frames;
  frames.reserve(std::size_t(names.size()));
  for (const QString& name : names) frames.push_back((folder / LocalPath(name)).string());
  const std::filesystem::path output =
      ResolveFolder(combine ? ResultsFolder() : NormalisedFolder());
  // The clicked button goes grey next: focus must not fall through to a text field, where the
  // next key typed would replace a setting.
  fileListBox1_->setFocus(Qt::OtherFocusReason);
  SetOperationButtonsEnabled(false);
  StackingOptions runOptions;
  if (combine) {
    runOptions = OptionsFor(*op);
  } else {
    ApplyAlignChoice(*alignBox_, runOptions.Alignment);
  }
  if (combine && !frameTable_->isHidden()) {
    // The reference marked in the table; its figures come back once the frames are aligned.
    const int reference = names.indexOf(frameTable_->Model()->ReferenceName());
    // The reference is an index into the frames of this run, which have the order of names: with
    // a, b, c and b marked it is 1. A reference not among them gives -1, and the value from
    // OptionsFor stays.
    if (reference >= 0) runOptions.Alignment.Align.Reference = reference;
    QPointer<TFrameModel> model = frameTable_->Model();
    // The callback keeps its own copy of names, as the selection may change before the figures
    // arrive. The queued call moves the update to the event loop of the model's thread, and the
    // model is tested again there because it may be deleted in between.
    runOptions.Alignment.Aligned = [model, names](const std::vector<FrameAlignment>& aligned) {
      if (!model) return;
      QMetaObject::invokeMethod(
          model.data(), [model, names, aligned] { if (model) model->ShowAlignment(names, aligned); },
          Qt::QueuedConnection);
    };
  }
  // The run gives its own account of its masters; the groups' files are looked at again
  // (the run names those that are gone, the lists mark them).
  ForgetMasters();
  // The folder comes first, so equal file names in two folders do not count as the same choice.
  // This must keep the layout of ChosenFrames, with which it is compared.
  runFrames_ = QStringList{shownFolder_} + names;
  if (combine) runChoices_->Groups()->CheckFiles();
  // frames is moved from here and must not be read afterwards. Normalise gets an empty calibration
  // choice.
  runControl_->Start(op, std::move(frames), output, runOptions,
                     combine ? runChoices_->Calibration() : TCalibrationChoice{});
}

// With the table shown, its checks decide; otherwise the list's selection does. The table is
// synchronised first, since a delayed update may still be pending and it would answer for an older
// selection.
QStringList TMainForm::FramesForRun() {
  if (!frameTable_->isHidden()) {
    SyncFrameTable();
    return frameTable_->Model()->Included();
  }
  QStringList names;
  for (int i = 0; i < fileListBox1_->count(); ++i) {
    const QListWidgetItem* item = fileListBox1_->item(i);
    if (item->isSelected()) names << item->text();
  }
  return names;
}

void TMainForm::SyncFrameTable() {
  // This call does the work a pending timeout would do, so the timeout is dropped.
  frameTableTimer_->stop();
  if (frameTable_->isHidden()) return;
  QStringList names;
  for (int i = 0; i < fileListBox1_->count(); ++i) {
    const QListWidgetItem* item = fileListBox1_->item(i);
    if (item->isSelected()) names << item->text();
  }
  frameTable_->Model()->SetFrames(shownFolder_, names);
}

void TMainForm::ShowFrameTable(bool shown) {
  // Without this return, a repeated call would grow or shrink the window a second time.
  if (shown == !frameTable_->isHidden()) return;
  const int height = frameTable_->sizeHint().height() + 6;
  frameTable_->setVisible(shown);
  // A floating table takes no room in the window, and a maximised or full-screen window keeps its
  // size. Otherwise a height of 600 with a hint of 200 becomes 806, and 600 again on hiding if the
  // hint is unchanged.
  if (!frameTable_->isFloating() && !isMaximized() && !isFullScreen())
    resize(width(), this->height() + (shown ? height : -height));
  // Has to follow setVisible, because SyncFrameTable does nothing while the table is hidden.
  if (shown) SyncFrameTable();
}

void TMainForm::SetOperationButtonsEnabled(bool enabled) {
  for (QPushButton* button : {averageButton_, medianButton_, sigmaClippingButton_,
                              sigmaMedianClippingButton_, normaliseButton_}) {
    button->setEnabled(enabled);
  }
}

void TMainForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Only the user's resizing (through the window manager) sets the width to come back to.
  if (event->spontaneous() || chosenWidth_ == 0) chosenWidth_ = width();
}

void TMainForm::FitWidthToOptions() {
  // Brings the layout up to date first, or minimumSizeHint could still describe the options shown
  // before.
  layout()->activate();
  // With a chosen width of 800, options needing 900 widen the window to 900; once they need only
  // 700 it returns to 800. The resize made here is not spontaneous, so resizeEvent leaves
  // chosenWidth_ alone.
  const int wanted = std::max(chosenWidth_, minimumSizeHint().width());
  if (!isMaximized() && !isFullScreen() && width() != wanted) resize(wanted, height());
}

void TMainForm::ShowRunChoices(bool shown) {
  QWidget* row = runChoices_->Row();
  // The menu's check follows the row however it came into sight.
  if (auto* action = findChild<QAction*>(QStringLiteral("RunChoicesAction"))) {
    // Keeps setChecked from emitting signals, which could call back into this method.
    const QSignalBlocker quiet(action);
    action->setChecked(shown);
  }
  if (shown == !row->isHidden()) return;
  const int height = row->sizeHint().height() + 6;
  row->setVisible(shown);
  if (!isMaximized() && !isFullScreen())
    resize(width(), this->height() + (shown ? height : -height));
}

void TMainForm::ShowLog() {
  // A log already open or floating needs no extra room, so the window does not grow again.
  if (!logPanel_->isHidden() || logPanel_->isFloating()) {
    logPanel_->show();
    return;
  }
  const int grow = logPanel_->sizeHint().height() + 6;
  logPanel_->show();
  if (!isMaximized() && !isFullScreen()) resize(width(), height() + grow);
}

void TMainForm::RunEnded(RunOutcome outcome) {
  SetOperationButtonsEnabled(true);
  // Results and normalised frames may have appeared in the folder shown.
  RefreshLists(true);
  // However the run ended, the next key goes to the frames, never to a setting.
  fileListBox1_->setFocus(Qt::OtherFocusReason);
  emit OperationFinished(outcome);
  // Closing waits for the event loop, so this method and the listeners of OperationFinished return
  // first. With quitting_ set, closeEvent does not ask again.
  if (quitting_) QTimer::singleShot(0, this, &QWidget::close);
}

}  // namespace framestack::gui
