// The main window's controls at their designed places, sizes and tab order.
#include <QAction>
#include <QActionGroup>
#include <QBoxLayout>
#include <QComboBox>
#include <QDialog>
#include <QFileSystemWatcher>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QSpacerItem>
#include <QTimer>
#include <QToolButton>
#include <algorithm>

#include "gui/app/Language.h"
#include "gui/app/MessageLog.h"
#include "gui/app/ProgramSettings.h"
#include "gui/main/FrameTable.h"
#include "gui/main/LogPanel.h"
#include "gui/main/MainSettings.h"
#include "gui/main/MainUnit.h"
#include "gui/options/AlignChoice.h"
#include "gui/options/ResultOptions.h"
#include "gui/options/FrameGroups.h"
#include "gui/options/RunChoices.h"
#include "gui/preview/FrameGlance.h"
#include "gui/preview/PreviewWorker.h"
#include "gui/run/RunControl.h"

namespace framestack::gui {

void TMainForm::PlaceControls() {
  currentFolderLabel_->setObjectName(QStringLiteral("CurrentFolderLabel"));
  currentFolderLabel_->setFixedHeight(20);
  currentFolderLabel_->setMinimumWidth(40);

  driveComboBox1_->setObjectName(QStringLiteral("DriveComboBox1"));
  driveComboBox1_->setFixedSize(185, 22);

  fileFilterBox_->setObjectName(QStringLiteral("FileFilterBox"));
  fileFilterBox_->addItems({tr("Supported frames"), tr("All files")});
  // As designed, the list shows every file; the loader decides which it can read.
  fileFilterBox_->setCurrentIndex(
      ProgramSettings().value(kFileFilterKey).toString() == QStringLiteral("supported") ? 0 : 1);
  fileFilterBox_->setFixedSize(std::max(kPreviewSide, fileFilterBox_->sizeHint().width()), 22);

  pathBox_->setObjectName(QStringLiteral("PathBox"));
  pathBox_->setEditable(true);
  pathBox_->setInsertPolicy(QComboBox::NoInsert);
  pathBox_->setMinimumWidth(60);
  pathBox_->setFixedHeight(22);
  pathBox_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  pathBox_->setMinimumContentsLength(4);
  pathBox_->setToolTip(tr("The folder shown: type a path and press Enter, or pick a recent folder"));

  directoryListBox1_->setObjectName(QStringLiteral("DirectoryListBox1"));
  directoryListBox1_->setSelectionMode(QAbstractItemView::SingleSelection);

  fileListBox1_->setObjectName(QStringLiteral("FileListBox1"));
  fileListBox1_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  fileListBox1_->viewport()->setMouseTracking(true);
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

  // The designed places at the designed size: margins 40 left, 20 top, 50 right, 10 bottom;
  // the lists take whatever the window gains.
  auto* chooserRow = new QHBoxLayout;
  chooserRow->setSpacing(0);
  chooserRow->addSpacing(24);
  chooserRow->addWidget(driveComboBox1_);
  // The path field takes the room between the drive and the filter.
  chooserRow->addSpacing(8);
  chooserRow->addWidget(pathBox_, 1);
  chooserRow->addSpacing(8);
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
  // The log docks below the lists; hidden, it takes no room from the designed window.
  frameTable_->hide();
  layout->addWidget(frameTable_);
  logPanel_->hide();
  layout->addWidget(logPanel_);
  layout->addSpacing(15);
  layout->addLayout(BuildButtonRow());
  layout->addSpacing(11);
  layout->addLayout(BuildSettingsGrid());
  setGeometry(384, 156, 571, 432);
  // Choices that differ from the documented run are in sight from the start.
  if (!runChoices_->IsDocumented()) {
    runChoices_->Row()->show();
    setGeometry(384, 156, 571, 432 + runChoices_->Row()->sizeHint().height() + 6);
  }
  // Places the controls now, not at the first show: the window can be read before it is.
  layout->activate();
}

QLayout* TMainForm::BuildButtonRow() {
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
    if (b.gapBefore > 2) {
      buttonRow->addSpacerItem(
          new QSpacerItem(b.gapBefore - 2, 0, QSizePolicy::Preferred, QSizePolicy::Minimum));
    }
    buttonRow->addWidget(b.button);
  }
  buttonRow->addStretch(1);
  return buttonRow;
}

QGridLayout* TMainForm::BuildSettingsGrid() {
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
       tr("Results folder:"), kResultsFolderKey, kResultsFolderDefault},
      {normalisedFolderEdit_, normalisedFolderButton_, "NormalisedFolderEdit",
       "NormalisedFolderButton", tr("Normalised folder:"), kNormalisedFolderKey,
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
    f.edit->setText(settings.value(f.key, f.fallback).toString());
    f.button->setObjectName(QString::fromLatin1(f.buttonName));
    f.button->setText(tr("..."));
    f.button->setFixedSize(30, 22);
    auto* editAndButton = new QHBoxLayout;
    editAndButton->setSpacing(6);
    editAndButton->addWidget(f.edit, 1);
    editAndButton->addWidget(f.button);
    settingsGrid->addWidget(label, settingsRow, 0);
    settingsGrid->addLayout(editAndButton, settingsRow, 1);
    ++settingsRow;
    QLineEdit* edit = f.edit;
    const QString key = f.key;
    const QString fallback = f.fallback;
    connect(edit, &QLineEdit::editingFinished, this,
            [this, edit, key, fallback] { SaveFolderSetting(edit, key, fallback); });
    connect(f.button, &QToolButton::clicked, this, [this, edit, key] { PickFolder(edit, key); });
  }
  optionsRow_->setObjectName(QStringLiteral("OptionsRow"));
  optionsRow_->setSpacing(8);
  settingsGrid->addLayout(optionsRow_, settingsRow, 0, 1, 3);
  // Values, Debayer and the rejection and calibration window, under the folders.
  runChoices_ = new TRunChoices(this);
  optionsRow_->addWidget(runChoices_->Row(), 1);
  runChoices_->Row()->hide();
  // Brightness and Linear FITS for the combines, beside the two folders.
  resultOptions_ = new TResultOptions(this);
  settingsGrid->addWidget(resultOptions_->BrightnessRow(), 0, 2);
  settingsGrid->addWidget(resultOptions_->BandRow(), 1, 2);
  // The Align choice shares the row of Linear FITS, so the window keeps its designed width.
  alignBox_ = AddAlignChoice(this, qobject_cast<QBoxLayout*>(resultOptions_->BandRow()->layout()));
  settingsGrid->setColumnStretch(1, 1);  // the folders take what the window gains
  return settingsGrid;
}

// The language choice of the settings, in the window's context menu: the designed window
// keeps its controls and size.
void TMainForm::AddLanguageChoice() {
  auto* language = new QAction(tr("Language"), this);
  languageMenu_ = new QMenu(this);
  languageMenu_->setObjectName(QStringLiteral("LanguageMenu"));
  language->setMenu(languageMenu_);
  auto* group = new QActionGroup(this);
  const QString current = LanguageSetting();
  // Each language is named in itself, so it can be found whatever is shown.
  const struct {
    QString text;
    QString value;
  } choices[] = {{tr("As the system"), QStringLiteral("system")},
                 {QStringLiteral("English"), QStringLiteral("en")},
                 {QStringLiteral("\u010ce\u0161tina"), QStringLiteral("cs")}};
  for (const auto& c : choices) {
    QAction* action = languageMenu_->addAction(c.text);
    action->setCheckable(true);
    action->setData(c.value);
    action->setChecked(c.value == current);
    group->addAction(action);
    const QString value = c.value;
    connect(action, &QAction::triggered, this, [value] {
      if (value == LanguageSetting()) return;
      SetLanguageSetting(value);
      ShowMessageBox(tr("The language changes at the next start."));
    });
  }
  addAction(language);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

void TMainForm::ConnectControls() {
  setTabOrder(driveComboBox1_, pathBox_);
  setTabOrder(pathBox_, directoryListBox1_);
  setTabOrder(directoryListBox1_, fileListBox1_);
  // The buttons in the order they stand, left to right.
  setTabOrder(fileListBox1_, normaliseButton_);
  setTabOrder(normaliseButton_, sigmaMedianClippingButton_);
  setTabOrder(sigmaMedianClippingButton_, sigmaClippingButton_);
  setTabOrder(sigmaClippingButton_, medianButton_);
  setTabOrder(medianButton_, averageButton_);
  setTabOrder(averageButton_, resultsFolderEdit_);
  setTabOrder(resultsFolderEdit_, resultsFolderButton_);
  setTabOrder(resultsFolderButton_, normalisedFolderEdit_);
  setTabOrder(normalisedFolderEdit_, normalisedFolderButton_);
  setTabOrder(normalisedFolderButton_, fileFilterBox_);

  connect(driveComboBox1_, &QComboBox::activated, this, &TMainForm::DriveComboBox1Change);
  // Enter in the field, or a recent folder picked from its list.
  // Return also makes the box pick the item its text then matches (the folder just shown):
  // that pick is no second visit, which would clear the selection just made.
  connect(pathBox_, &QComboBox::activated, this, [this](int index) {
    if (pathTyped_) return;
    GoToPath(pathBox_->itemText(index));
  });
  connect(pathBox_->lineEdit(), &QLineEdit::returnPressed, this, [this] {
    pathTyped_ = true;
    GoToPath(pathBox_->currentText());
    QTimer::singleShot(0, this, [this] { pathTyped_ = false; });
  });
  connect(directoryListBox1_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { DirectoryListBox1Activate(item->text()); });
  connect(fileFilterBox_, &QComboBox::currentIndexChanged, this, [this] {
    ProgramSettings().setValue(kFileFilterKey, fileFilterBox_->currentIndex() == 0
                                                   ? QStringLiteral("supported")
                                                   : QStringLiteral("all"));
    RefreshLists(true);
  });
  const struct {
    QPushButton* button;
    Qt::Key key;
  } operationKeys[] = {{averageButton_, Qt::Key_1},
                       {medianButton_, Qt::Key_2},
                       {sigmaClippingButton_, Qt::Key_3},
                       {sigmaMedianClippingButton_, Qt::Key_4},
                       {normaliseButton_, Qt::Key_5}};
  for (const auto& o : operationKeys) {
    const QKeySequence keys(Qt::CTRL | o.key);
    auto* shortcut = new QShortcut(keys, this);
    QPushButton* button = o.button;
    connect(shortcut, &QShortcut::activated, button, [button] {
      if (button->isEnabled()) button->click();
    });
    button->setToolTip(keys.toString(QKeySequence::NativeText));
    // Enter on a focused button starts its operation, as Space does.
    button->installEventFilter(this);
  }
  connect(fileListBox1_, &QListWidget::itemSelectionChanged, this,
          &TMainForm::FileSelectionChanged);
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
  refreshTimer_->setInterval(250);
  connect(refreshTimer_, &QTimer::timeout, this, &TMainForm::Refresh);
  connect(watcher_, &QFileSystemWatcher::directoryChanged, refreshTimer_,
          qOverload<>(&QTimer::start));

  // Only the frame the cursor rests on is looked at.
  previewTimer_->setSingleShot(true);
  previewTimer_->setInterval(120);
  connect(previewTimer_, &QTimer::timeout, this, &TMainForm::RequestPreview);
  connect(previewWorker_, &TPreviewWorker::Glanced, this, &TMainForm::ShowPreview);
  connect(previewWorker_, &TPreviewWorker::Opened, this, &TMainForm::ShowOpenedFrame);
  connect(fileListBox1_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { OpenFrame(item->text()); });
  // Files and folders dropped on the window (the lists pass them on) are shown.
  setAcceptDrops(true);
  connect(runControl_, &TRunControl::ProgressReported, this, &TMainForm::ProgressReported);
  connect(runControl_, &TRunControl::StripShown, this, &TMainForm::StripShown);
  connect(runControl_, &TRunControl::AlignmentReported, this, &TMainForm::AlignmentReported);
  // The brightness values show only for their choices: the window gives back what they took.
  connect(resultOptions_->BrightnessBox(), &QComboBox::currentIndexChanged, this,
          [this] { QTimer::singleShot(0, this, &TMainForm::FitWidthToOptions); });
  connect(logPanel_, &TLogPanel::WantsToBeSeen, this, &TMainForm::ShowLog);
  AddLanguageChoice();
  auto* frames = new QAction(tr("Frame table"), this);
  frames->setObjectName(QStringLiteral("FrameTableAction"));
  frames->setCheckable(true);
  frames->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_T));
  frames->setShortcutContext(Qt::WindowShortcut);
  connect(frames, &QAction::toggled, this, &TMainForm::ShowFrameTable);
  connect(frameTable_, &QDockWidget::visibilityChanged, frames, [this, frames] {
    const QSignalBlocker quiet(frames);
    frames->setChecked(!frameTable_->isHidden());
  });
  addAction(frames);
  auto* choices = new QAction(tr("Run options"), this);
  choices->setObjectName(QStringLiteral("RunChoicesAction"));
  choices->setCheckable(true);
  choices->setChecked(!runChoices_->Row()->isHidden());
  choices->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  choices->setShortcutContext(Qt::WindowShortcut);
  connect(choices, &QAction::toggled, this, &TMainForm::ShowRunChoices);
  addAction(choices);
  frameTableTimer_->setSingleShot(true);
  frameTableTimer_->setInterval(60);
  connect(frameTableTimer_, &QTimer::timeout, this, &TMainForm::SyncFrameTable);
  auto* logKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
  connect(logKey, &QShortcut::activated, this,
          [this] { logPanel_->isHidden() ? ShowLog() : logPanel_->hide(); });
  connect(runControl_, &TRunControl::Ended, this, &TMainForm::RunEnded);
  connect(runControl_, &TRunControl::MastersReported, this,
          [this](const std::vector<MasterNote>& notes) {
            runChoices_->Groups()->ShowNotes(notes);
            QStringList said;
            for (const MasterNote& note : notes)
              if (const std::string text = MasterNoteText(note); !text.empty())
                said << QString::fromStdString(text);
            if (said.isEmpty()) return;
            mastersSaid_ = said.join(QLatin1Char(' '));
            mastersFrames_ = runFrames_;
            ShowFrameLine();
          });
  // Masters said for other groups or frames would mislead.
  connect(runChoices_->Groups(), &TFrameGroups::Changed, this, &TMainForm::ForgetMasters);
  connect(frameTable_->Model(), &TFrameModel::IncludedChanged, this,
          &TMainForm::ForgetMastersIfFramesChanged);
  AddGroupChoice();
}

// The file list's menu: its chosen files into a frame group, then what the window's own menu
// has.
void TMainForm::AddGroupChoice() {
  auto* addTo = new QAction(tr("Add to"), this);
  addTo->setObjectName(QStringLiteral("AddToAction"));
  addToMenu_ = new QMenu(this);
  addToMenu_->setObjectName(QStringLiteral("AddToMenu"));
  addTo->setMenu(addToMenu_);
  for (int g = 0; g < TFrameGroups::Count; ++g) {
    QAction* action = addToMenu_->addAction(TFrameGroups::Name(g));
    connect(action, &QAction::triggered, this, [this, g] { AddSelectedTo(g); });
  }
  auto* groups = new QAction(tr("Frame groups..."), this);
  groups->setObjectName(QStringLiteral("FrameGroupsAction"));
  connect(groups, &QAction::triggered, this, [this] {
    QDialog* window = runChoices_->Window();
    window->show();
    window->raise();
    window->activateWindow();
  });
  auto* separator = new QAction(this);
  separator->setSeparator(true);
  fileListBox1_->addAction(addTo);
  fileListBox1_->addAction(groups);
  fileListBox1_->addAction(separator);
  fileListBox1_->addActions(actions());
  fileListBox1_->setContextMenuPolicy(Qt::ActionsContextMenu);
}

}  // namespace framestack::gui
