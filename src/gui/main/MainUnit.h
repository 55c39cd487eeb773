// The main window: folder and file choice, the two output folders, and the five operations.
#pragma once

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"

class QBoxLayout;
class QComboBox;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QThread;
class QThreadPool;
class QTimer;
class QToolButton;

namespace framestack {
struct CombineOperation;
}

namespace framestack::gui {

class TImageForm;
class TProgressForm;
class TResultOptions;
class TRunGate;

// The hint of a file list for the mouse at point (viewport coordinates): the item under the
// point, else the nearest item (so the last one below the list's end); none for an empty list.
QString FileListHint(const QListWidget& list, QPoint point);

// The root folder of the volume that holds path; the file system's root where the mount table
// does not tell (inside a container or chroot).
QString VolumeRootOf(const QString& path);

// An output folder setting as a path: relative values are taken against the current folder.
std::filesystem::path ResolveFolder(const QString& value);

// Routes ShowMessage to plain message boxes, shown by the GUI thread whatever thread asks.
void InstallMessageBoxHandler();

// Natural order of names: runs of digits compare by their value (frame_2 before frame_10),
// the rest without regard to case; names equal that way fall back to a plain comparison so
// the order is total.
bool NaturalLess(const QString& a, const QString& b);

// True when the loader has a reader for the name's extension.
bool IsSupportedFrameName(const QString& name);

// A small view of a frame's 16-bit samples (channels interleaved, 1 or 3 a pixel) at most
// longest pixels on its longer side, stretched between its darkest and brightest samples.
QImage StretchedPreview(const std::uint16_t* samples, int width, int height, int channels,
                        int longest);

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
  QLabel* FrameInfoLabel() const { return frameInfoLabel_; }
  QLabel* PreviewLabel() const { return previewLabel_; }
  // The row under the folder settings where further run options go.
  QBoxLayout* OptionsRow() const { return optionsRow_; }
  QComboBox* AlignBox() const { return alignBox_; }
  // Brightness and Linear FITS, in the options row.
  TResultOptions* ResultOptions() const { return resultOptions_; }
  const std::shared_ptr<TRunGate>& Gate() const { return gate_; }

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
  bool Running() const { return running_; }
  // The frame whose preview is shown (empty when none is).
  QString PreviewedFile() const { return previewedFile_; }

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

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void FileListBox1MouseMove(QPoint point);
  void DriveComboBox1Change(int index);
  void DirectoryListBox1Activate(const QString& entry);
  void RefreshDrives();
  void RefreshLists(bool keepSelection = false);
  void WatchCurrentFolder();
  void PickFolder(QLineEdit* edit, const QString& key);
  void SaveFolderSetting(QLineEdit* edit, const QString& key, const QString& fallback);
  void FileSelectionChanged();
  void RequestPreview();
  void ShowPreview(int generation, const QString& file, bool hasInfo, const QString& info,
                   const QImage& view);

  void StartCombine(const CombineOperation& op);
  void StartNormalise();
  // op is the combine operation, or none for Normalise.
  void StartRun(const CombineOperation* op);
  void SetOperationButtonsEnabled(bool enabled);

  // Called on this window's thread through the run's observer.
  void RunStartedOnWindows(int width, int height, bool combine);
  void StripOnWindows(int firstRow, const QImage& rows);
  void ProgressOnWindows(int percent);
  void AlignmentOnWindows(int done, int total);
  void RunEnded(RunOutcome outcome);

  friend class TWindowObserver;
  std::shared_ptr<TRunGate> gate_;

  QLabel* currentFolderLabel_;
  QComboBox* driveComboBox1_;
  QComboBox* fileFilterBox_;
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
  QFileSystemWatcher* watcher_;
  QTimer* refreshTimer_;
  QTimer* previewTimer_;
  QThreadPool* previewPool_;
  std::shared_ptr<std::atomic<int>> previewGeneration_;
  QString previewedFile_;
  QString hoveredFile_;

  TProgressForm* progressForm_ = nullptr;
  TImageForm* imageForm_ = nullptr;
  QPointer<QThread> worker_;
  bool running_ = false;
  bool runIsCombine_ = false;
  bool resultShownForRun_ = false;
  QString runName_;
  QString runResultFile_;
};

// The three windows, created in start-up order: main, progress (hidden), result (hidden).
struct TForms {
  std::unique_ptr<TMainForm> MainForm;
  std::unique_ptr<TProgressForm> ProgressForm;
  std::unique_ptr<TImageForm> ImageForm;
  TForms();
  ~TForms();
  TForms(TForms&&) noexcept;

  // The window places and the last folder, as the settings file keeps them.
  void RestoreSession();
  void SaveSession() const;
};

TForms CreateForms();

}  // namespace framestack::gui
