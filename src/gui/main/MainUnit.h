// The main window: folder and file choice, the two output folders, and the five operations.
#pragma once

#include <QImage>
#include <QMessageBox>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/run/StackingRun.h"
#include "gui/main/NaturalOrder.h"

class QBoxLayout;
class QGridLayout;
class QLayout;
class QComboBox;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;

namespace framestack {
struct CombineOperation;
}

namespace framestack::gui {

class TFrameTable;
class TImageForm;
class TLogPanel;
class TProgressForm;
class TResultOptions;
class TRunChoices;
class TPreviewWorker;
class TRunControl;
class TRunGate;

// The hint of a file list for the mouse at point (viewport coordinates): the item under the
// point, else the nearest item (so the last one below the list's end); none for an empty list.
QString FileListHint(const QListWidget& list, QPoint point);

// The root folder of the volume that holds path; the file system's root where the mount table
// does not tell (inside a container or chroot).
QString VolumeRootOf(const QString& path);

class TMainForm : public QWidget {
  Q_OBJECT

 public:
  explicit TMainForm(QWidget* parent = nullptr);
  ~TMainForm() override;

  // The windows the operations show; created after this one.
  void UseWindows(TProgressForm* progressForm, TImageForm* imageForm);

  QComboBox* DriveComboBox1() const { return driveComboBox1_; }
  QListWidget* DirectoryListBox1() const { return directoryListBox1_; }
  QListWidget* FileListBox1() const { return fileListBox1_; }
  QPushButton* AverageButton() const { return averageButton_; }
  QPushButton* MedianButton() const { return medianButton_; }
  QPushButton* SigmaClippingButton() const { return sigmaClippingButton_; }
  QPushButton* SigmaMedianClippingButton() const { return sigmaMedianClippingButton_; }
  QPushButton* NormaliseButton() const { return normaliseButton_; }
  QLineEdit* ResultsFolderEdit() const { return resultsFolderEdit_; }
  QLineEdit* NormalisedFolderEdit() const { return normalisedFolderEdit_; }
  QComboBox* FileFilterBox() const { return fileFilterBox_; }
  // The path field: the folder shown, typed or chosen from the recent folders it lists.
  QComboBox* PathBox() const { return pathBox_; }
  // What Enter in the path field does: a folder is shown; anything else is named in the log
  // and the field shows the current folder again.
  void GoToPath(const QString& typed);
  QStringList RecentFolders() const;
  QLabel* FrameInfoLabel() const { return frameInfoLabel_; }
  QLabel* PreviewLabel() const { return previewLabel_; }
  // The row under the folder settings where further run options go.
  QBoxLayout* OptionsRow() const { return optionsRow_; }
  QComboBox* AlignBox() const { return alignBox_; }
  // The log below the lists, hidden until it has something to show.
  TLogPanel* LogPanel() const { return logPanel_; }
  // The frame table (Ctrl+T, or the window's context menu), hidden until asked for; shown, it
  // lists the chosen frames and its checks decide which of them a run gets.
  TFrameTable* FrameTable() const { return frameTable_; }
  void ShowFrameTable(bool shown);
  // The frames a run started now would get (names, in list order).
  QStringList FramesForRun();
  // The "Language" choice of the window's context menu.
  QMenu* LanguageMenu() const { return languageMenu_; }
  // Brightness and Linear FITS, in the options row.
  TResultOptions* ResultOptions() const { return resultOptions_; }
  // Values, debayering, rejection and calibration, in the row under the folders.
  TRunChoices* RunChoices() const { return runChoices_; }
  // The row of those choices (Ctrl+R, or the window's context menu): hidden while every
  // choice gives the documented run, so the designed window keeps its size; shown, the
  // window grows by its height.
  void ShowRunChoices(bool shown);
  // The options a combine started now would run op with (what StartRun hands the run), and
  // the operation it would run.
  const CombineOperation& OperationFor(const CombineOperation& op) const;
  StackingOptions OptionsFor(const CombineOperation& op);
  const std::shared_ptr<TRunGate>& Gate() const;

  QString ResultsFolder() const;
  QString NormalisedFolder() const;
  void SetResultsFolder(const QString& value);
  void SetNormalisedFolder(const QString& value);

  // What choosing a folder in the folder list does: it becomes the current folder.
  void ChangeFolder(const QString& path);
  // Reads the current folder again, keeping the selection (F5, or the folder changed).
  void Refresh();
  // The selected names of the file list, in list order.
  std::vector<std::string> SelectedFileNames() const;
  bool Running() const;
  // What dropping files or folders (their paths) does: a folder is shown; frames show their
  // folder with those of them it holds selected.
  void ShowDropped(const QStringList& paths);
  // The frame whose preview is shown (empty when none is).
  QString PreviewedFile() const { return previewedFile_; }
  // What "Add to" of the file list's menu does: the chosen files join the frame group
  // (TFrameGroups::Group), the frame line saying how many did. Returns that count.
  int AddSelectedTo(int group);
  // The file list's "Add to" menu, one action a frame group.
  QMenu* AddToMenu() const { return addToMenu_; }
  // The question asked when the window is closed during a run, while it is on screen.
  QMessageBox* QuitQuestion() const { return quitQuestion_; }

 signals:
  // The gauge value the run reported, each time it reports one.
  void ProgressReported(int percent);
  void OperationFinished(framestack::RunOutcome outcome);
  // A strip of the result has been drawn; the run goes on once this returns.
  void StripShown(int firstRow, int rows);
  // An aligning combine: done of total frames aligned (after the progress window shows it).
  void AlignmentReported(int done, int total);
  // The file list was read again.
  void FilesListed();
  // The frame line and preview show the current frame (whether or not it could be read).
  void PreviewShown(const QString& file);

 public slots:
  void AverageButtonClick();
  void MedianButtonClick();
  void SigmaClippingButtonClick();
  void SigmaMedianClippingButtonClick();
  void NormaliseButtonClick();

 signals:
  // A frame opened by a double click is on the result window.
  void FrameOpened(const QString& file);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FileListBox1MouseMove(QPoint point);
  void DriveComboBox1Change(int index);
  void DirectoryListBox1Activate(const QString& entry);
  void RefreshDrives();
  void RefreshLists(bool keepSelection = false);
  void WatchCurrentFolder();
  void RememberFolder(const QString& path);
  void ShowRecentFolders();
  void PickFolder(QLineEdit* edit, const QString& key);
  void SaveFolderSetting(QLineEdit* edit, const QString& key, const QString& fallback);
  void FileSelectionChanged();
  void RequestPreview();
  void ShowPreview(const QString& file, bool hasInfo, const QString& info, const QImage& view,
                   bool mosaic);

  // The window's controls placed as designed (MainLayout.cpp).
  void PlaceControls();
  QLayout* BuildButtonRow();
  QGridLayout* BuildSettingsGrid();
  void ConnectControls();
  void AddLanguageChoice();

  void StartCombine(const CombineOperation& op);
  void StartNormalise();
  // op is the combine operation, or none for Normalise.
  void StartRun(const CombineOperation* op);
  void SetOperationButtonsEnabled(bool enabled);
  void RunEnded(RunOutcome outcome);
  // Shows the log, the window growing by its height so the lists keep theirs.
  void ShowLog();
  void SyncFrameTable();
  void AskToQuit();
  void OpenFrame(const QString& name);
  void ShowOpenedFrame(const QString& name, const QString& info, const QImage& view);

  QLabel* currentFolderLabel_;
  QComboBox* driveComboBox1_;
  QComboBox* fileFilterBox_;
  QComboBox* pathBox_;
  bool pathTyped_ = false;
  QListWidget* directoryListBox1_;
  QListWidget* fileListBox1_;
  QLabel* previewLabel_;
  QLabel* frameInfoLabel_;
  QPushButton* averageButton_;
  QPushButton* medianButton_;
  QPushButton* sigmaClippingButton_;
  QPushButton* sigmaMedianClippingButton_;
  QPushButton* normaliseButton_;
  QLineEdit* resultsFolderEdit_;
  QToolButton* resultsFolderButton_;
  QLineEdit* normalisedFolderEdit_;
  QToolButton* normalisedFolderButton_;
  QBoxLayout* optionsRow_;
  QComboBox* alignBox_ = nullptr;
  TResultOptions* resultOptions_ = nullptr;
  TRunChoices* runChoices_ = nullptr;
  QFileSystemWatcher* watcher_;
  QTimer* refreshTimer_;
  QTimer* previewTimer_;
  TPreviewWorker* previewWorker_;
  TRunControl* runControl_;
  TLogPanel* logPanel_;
  TFrameTable* frameTable_;
  QTimer* frameTableTimer_;
  QPointer<QMessageBox> quitQuestion_;
  bool quitting_ = false;
  QString shownFolder_;
  QMenu* languageMenu_ = nullptr;
  QMenu* addToMenu_ = nullptr;
  void AddGroupChoice();
  // The width the user gave the window; options that need more room widen it only while
  // they are shown.
  int chosenWidth_ = 0;
  void FitWidthToOptions();
  TProgressForm* progressForm_ = nullptr;
  TImageForm* imageForm_ = nullptr;
  QString previewedFile_;
  QString hoveredFile_;

  // The frame line says what the chosen frames are; under that, how the last calibrated run's
  // masters came to be (made or reused), kept until the groups or the chosen frames change.
  void SetFrameLine(const QString& text);
  void ShowFrameLine();
  void ForgetMasters();
  // The folder shown, then the frames a run started now would get (as the run takes them).
  QStringList ChosenFrames() const;
  void ForgetMastersIfFramesChanged();
  QString frameLine_;
  QString mastersSaid_;
  QStringList mastersFrames_;  // ChosenFrames() of the run the masters were said for
  QStringList runFrames_;      // ChosenFrames() of the run going on
};

}  // namespace framestack::gui
