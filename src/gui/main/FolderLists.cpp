// The main window's folder and file lists, the drive choice, the hint and the preview.
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QHelpEvent>
#include <QItemSelection>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QStorageInfo>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <algorithm>
#include <limits>

#include "gui/app/MessageLog.h"
#include "gui/app/Paths.h"
#include "gui/app/ProgramSettings.h"
#include "gui/main/FrameTable.h"
#include "gui/main/MainSettings.h"
#include "gui/main/MainUnit.h"
#include "gui/options/FrameGroups.h"
#include "gui/options/RunChoices.h"
#include "gui/preview/FrameGlance.h"
#include "gui/preview/PreviewWorker.h"
#include "gui/result/ImageUnit.h"

namespace framestack::gui {

// Gives the name of the item under the point, or of the nearest item when the point is off them
// all; an empty list gives an empty string. The point is in the viewport's coordinates, as indexAt
// and visualItemRect use them.
QString FileListHint(const QListWidget& list, QPoint point) {
  const int count = list.count();
  if (count == 0) return {};
  int row = list.indexAt(point).row();
  if (row < 0) {
    // Off every item: the nearest one, as a list box answers a point query.
    long long nearest = std::numeric_limits<long long>::max();
    for (int i = 0; i < count; ++i) {
      const QRect rect = list.visualItemRect(list.item(i));
      // Each distance is 0 while the point lies within the rectangle's span on that axis. A point
      // 30 right of an item and 4 below it scores 900 + 16 = 916.
      const long long dx = point.x() < rect.left()    ? rect.left() - point.x()
                           : point.x() > rect.right() ? point.x() - rect.right()
                                                      : 0;
      const long long dy = point.y() < rect.top()      ? rect.top() - point.y()
                           : point.y() > rect.bottom() ? point.y() - rect.bottom()
                                                       : 0;
      // Squares order the items as the true distances would, and the strict comparison lets the
      // earlier row win a tie.
      if (dx * dx + dy * dy < nearest) {
        nearest = dx * dx + dy * dy;
        row = i;
      }
    }
  }
  if (row < 0 || row >= count) return {};
  return list.item(row)->text();
}

// RefreshLists looks the result up among the drive choices; the root folder stands in for a volume
// that cannot be determined, so the result is not empty.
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
    // The root path is stored as the item's data too: RefreshLists finds the drive by it and
    // DriveComboBox1Change goes to it.
    driveComboBox1_->addItem(volume.rootPath(), volume.rootPath());
  }
  // Inside a container or chroot the mount table may name no reachable volume; the root
  // folder is always there.
  if (driveComboBox1_->count() == 0) driveComboBox1_->addItem(QDir::rootPath(), QDir::rootPath());
}

// Rebuilds both lists from the process's current folder. The old selection is read first, then a
// vanished folder is replaced, then the lists are filled, and the selection and scroll position
// come back last, since they need the new items.
void TMainForm::RefreshLists(bool keepSelection) {
  // Names are kept rather than items, because clearing the list deletes its items.
  QSet<QString> selected;  // a folder may hold thousands of frames
  QString current;
  int scrolled = 0;
  if (keepSelection) {
    for (const QListWidgetItem* item : fileListBox1_->selectedItems())
      selected.insert(item->text());
    if (fileListBox1_->currentItem()) current = fileListBox1_->currentItem()->text();
    scrolled = fileListBox1_->verticalScrollBar()->value();
  }
  // The folder shown may have gone meanwhile: the nearest folder above it that is still there
  // takes its place.
  if (!shownFolder_.isEmpty() && !QFileInfo(shownFolder_).isDir()) {
    QString up = shownFolder_;
    // With /a/b/c and /a/b both gone this stops at /a. A path that is its own parent ends the loop
    // too, or it would run for ever.
    while (!QFileInfo(up).isDir()) {
      const QString parent = QFileInfo(up).path();
      if (parent == up) break;
      up = parent;
    }
    QDir::setCurrent(up);
    // The watcher was set on the folder that is gone, so it has to be moved to the one that takes
    // its place.
    WatchCurrentFolder();
    ProgramSettings().setValue(LastFolderKey(), up);
  }
  const QDir folder = QDir::current();
  const QString path = folder.absolutePath();
  // Must be worked out before shownFolder_ takes the new path, or the two would be equal each
  // time.
  const bool moved = path != shownFolder_;
  shownFolder_ = path;
  currentFolderLabel_->setText(QDir::toNativeSeparators(path));
  if (pathBox_->count() == 0 && pathBox_->currentText().isEmpty()) ShowRecentFolders();
  // A refresh of the same folder leaves a path being typed alone.
  if (moved || !pathBox_->lineEdit()->hasFocus())
    pathBox_->setEditText(QDir::toNativeSeparators(path));
  directoryListBox1_->setToolTip(QDir::toNativeSeparators(path));

  const int drive = driveComboBox1_->findData(VolumeRootOf(path));
  // A volume missing from the choices leaves the drive box as it was.
  if (drive >= 0) driveComboBox1_->setCurrentIndex(drive);

  // Read unsorted, as NaturalLess sets the order below; the files are treated the same way.
  QStringList folders = folder.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Unsorted);
  std::sort(folders.begin(), folders.end(), NaturalLess);
  directoryListBox1_->clear();
  if (!folder.isRoot()) directoryListBox1_->addItem(kParentEntry);
  directoryListBox1_->addItems(folders);

  QStringList files = folder.entryList(QDir::Files, QDir::Unsorted);
  // The first filter choice keeps supported frame names only; any other choice lists every file.
  if (fileFilterBox_->currentIndex() == 0) {
    files.removeIf([](const QString& name) { return !IsSupportedFrameName(name); });
  }
  std::sort(files.begin(), files.end(), NaturalLess);
  {
    // Emptying and refilling the list would report selection changes on the way. They are held
    // back here, and FileSelectionChanged is called once at the end instead.
    const QSignalBlocker quiet(fileListBox1_);
    fileListBox1_->clear();
    fileListBox1_->setToolTip(QString());
    fileListBox1_->addItems(files);
    // One selection of runs of rows: item by item, thousands of selected names take seconds.
    QItemSelection selection;
    const QAbstractItemModel* model = fileListBox1_->model();
    int runStart = -1;
    const int count = fileListBox1_->count();
    // One step past the last row closes a run that reaches the end. With rows 2, 3, 4 and 7 of 8
    // chosen, row 5 closes 2 to 4, and i = 8 closes 7 to 7.
    for (int i = 0; i <= count; ++i) {
      const bool chosen = i < count && selected.contains(fileListBox1_->item(i)->text());
      if (chosen && runStart < 0) runStart = i;
      if (!chosen && runStart >= 0) {
        selection.select(model->index(runStart, 0), model->index(i - 1, 0));
        runStart = -1;
      }
      if (i < count && fileListBox1_->item(i)->text() == current) {
        // NoUpdate moves the cursor alone; the default would change the selection as well.
        fileListBox1_->setCurrentItem(fileListBox1_->item(i), QItemSelectionModel::NoUpdate);
      }
    }
    fileListBox1_->selectionModel()->select(selection, QItemSelectionModel::Select);
  }
  // Set after filling, because the scroll bar's range depends on the items. Without keepSelection
  // the value is 0, the top.
  fileListBox1_->verticalScrollBar()->setValue(scrolled);
  FileSelectionChanged();
  emit FilesListed();
}

void TMainForm::WatchCurrentFolder() {
  // One folder is watched at a time. The check is there because Qt prints a warning when
  // removePaths gets an empty list.
  if (!watcher_->directories().isEmpty()) watcher_->removePaths(watcher_->directories());
  watcher_->addPath(QDir::currentPath());
}

void TMainForm::Refresh() {
  RefreshLists(true);
}

// Makes path the process's current folder and lets everything else follow from that. The steps
// after setCurrent read the current folder rather than path, so if the change fails, the lists and
// settings stay with the old folder.
void TMainForm::ChangeFolder(const QString& path) {
  QDir::setCurrent(path);
  // The hovered name belonged to the old folder; kept, it would be asked for as a preview in the
  // new one.
  hoveredFile_.clear();
  RefreshLists();
  WatchCurrentFolder();
  ProgramSettings().setValue(LastFolderKey(), QDir::currentPath());
  RememberFolder(QDir::currentPath());
}

QStringList TMainForm::RecentFolders() const {
  return ProgramSettings().value(kRecentFoldersKey).toStringList();
}

void TMainForm::RememberFolder(const QString& path) {
  QStringList recent = RecentFolders();
  // Removing the path before putting it in front moves a known folder up instead of listing it
  // twice.
  recent.removeAll(path);
  recent.prepend(path);
  while (recent.size() > kRecentFolders) recent.removeLast();
  // Saved before ShowRecentFolders, which reads the list back from the settings.
  ProgramSettings().setValue(kRecentFoldersKey, recent);
  ShowRecentFolders();
}

void TMainForm::ShowRecentFolders() {
  const QSignalBlocker quiet(pathBox_);
  pathBox_->clear();
  for (const QString& folder : RecentFolders()) {
    // A folder gone since stays out of the list (and out of the settings at the next visit).
    if (QFileInfo(folder).isDir()) pathBox_->addItem(QDir::toNativeSeparators(folder), folder);
  }
  // The first item added to an empty combo box becomes current and fills the edit line, so the
  // shown folder is written back last.
  pathBox_->setEditText(QDir::toNativeSeparators(shownFolder_));
}

// Takes a folder, a file or nothing from the path box. A relative path counts from the folder
// shown, and ~ stands for the home folder only alone or before a slash: ~/x becomes the home path
// plus /x.
void TMainForm::GoToPath(const QString& typed) {
  QString path = QDir::fromNativeSeparators(typed.trimmed());
  if (path.startsWith(QLatin1String("~/")) || path == QLatin1String("~"))
    path = QDir::homePath() + path.mid(1);
  const QFileInfo target(QDir(shownFolder_).absoluteFilePath(path));
  if (path.isEmpty()) {
    pathBox_->setEditText(QDir::toNativeSeparators(shownFolder_));
    return;
  }
  if (target.isDir()) {
    // Cleaned so that it can be compared with the folder shown: ../b typed in /a/b joins to
    // /a/b/../b, which is /a/b again, and nothing is reloaded.
    const QString folder = QDir::cleanPath(target.absoluteFilePath());
    if (folder == shownFolder_) {
      pathBox_->setEditText(QDir::toNativeSeparators(shownFolder_));
      return;
    }
    ChangeFolder(folder);
  } else if (target.isFile()) {
    // A frame's path: its folder, with the frame selected.
    ShowDropped({target.absoluteFilePath()});
    RememberFolder(QDir::currentPath());
  } else {
    TMessageLog::Instance().Add(
        TSeverity::Warning,
        tr("There is no folder %1.").arg(QDir::toNativeSeparators(target.absoluteFilePath())));
    ShowLog();
    pathBox_->setEditText(QDir::toNativeSeparators(shownFolder_));
  }
}

void TMainForm::DriveComboBox1Change(int index) {
  // A combo box without a current item, as after clear(), reports index -1.
  if (index < 0) return;
  ChangeFolder(driveComboBox1_->itemData(index).toString());
}

void TMainForm::DirectoryListBox1Activate(const QString& entry) {
  // An entry of .. in /a/b joins to /a/b/.., which cleanPath turns into /a.
  ChangeFolder(QDir::cleanPath(QDir(shownFolder_).absoluteFilePath(entry)));
}

// Walks the rows instead of asking for selectedItems(), so the names come in list order. They are
// bare names in the file system's encoding, without the folder.
std::vector<std::string> TMainForm::SelectedFileNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < fileListBox1_->count(); ++i) {
    const QListWidgetItem* item = fileListBox1_->item(i);
    if (item->isSelected()) names.push_back(LocalPath(item->text()));
  }
  return names;
}

int TMainForm::AddSelectedTo(int group) {
  QStringList paths;
  const QDir folder(shownFolder_);
  for (const std::string& name : SelectedFileNames())
    paths << folder.absoluteFilePath(QString::fromStdString(name));
  TFrameGroups* groups = runChoices_->Groups();
  const int added = groups->Add(group, paths);
  const QString name = TFrameGroups::Name(group);
  // One of three lines: nothing was chosen, nothing was new to the group, or how many files were
  // added and how many it holds now.
  SetFrameLine(paths.isEmpty() ? tr("Choose the frames to add to %1 first.").arg(name)
               : added == 0    ? tr("The chosen frames are in %1 already.").arg(name)
                               : tr("Added to %1: %2 files, %3 in all.", "a group's files")
                                  .arg(name)
                                  .arg(added)
                                  .arg(groups->Files(group).size()));
  // A calibrated run differs from the documented one: its choices stay in sight.
  if (added > 0) ShowRunChoices(true);
  return added;
}

void TMainForm::FileSelectionChanged() {
  // Starting a running timer begins its wait anew, so a quick series of selection changes puts the
  // work off until it pauses.
  previewTimer_->start();
  if (!frameTable_->isHidden()) frameTableTimer_->start();
}

void TMainForm::OpenFrame(const QString& name) {
  // During a run the result window shows the run.
  if (Running() || !imageForm_) return;
  previewWorker_->Open(QDir(shownFolder_), name);
}

void TMainForm::ShowOpenedFrame(const QString& name, const QString& info, const QImage& view) {
  // Checked here as well as in OpenFrame, since a run may have begun after the frame was asked
  // for.
  if (Running() || !imageForm_) return;
  // A null view leaves the result window alone: the info goes to the frame line and FrameOpened is
  // not emitted.
  if (view.isNull()) {
    SetFrameLine(info);
    return;
  }
  imageForm_->ShowFrame(name, info, view);
  emit FrameOpened(name);
}

namespace {

// Keeps the order of the URLs, as ShowDropped goes by the first path. URLs that are not local
// files are passed over.
QList<QString> LocalPaths(const QMimeData* data) {
  QList<QString> paths;
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

}  // namespace

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
  // The file list's own frames dragged towards a group are no files to show.
  if (event->source() == fileListBox1_) return;
  if (!LocalPaths(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event) {
  if (event->source() == fileListBox1_) return;
  const QList<QString> paths = LocalPaths(event->mimeData());
  if (paths.isEmpty()) return;
  event->acceptProposedAction();
  ShowDropped(paths);
}

// The first path decides. A folder is opened and the other paths are ignored; a file opens its
// folder. For /a/1.tif, /a/2.tif and /b/3.tif the list shows /a with the first two selected, as
// far as the file filter lists them.
void TMainForm::ShowDropped(const QStringList& paths) {
  if (paths.isEmpty()) return;
  const QFileInfo first(paths.front());
  if (first.isDir()) {
    ChangeFolder(first.absoluteFilePath());
    return;
  }
  // Dropped frames: their folder is shown with those of them that it holds selected.
  ChangeFolder(first.absolutePath());
  QSet<QString> names;
  for (const QString& path : paths)
    if (QFileInfo(path).absolutePath() == first.absolutePath())
      names.insert(QFileInfo(path).fileName());
  fileListBox1_->clearSelection();
  for (int i = 0; i < fileListBox1_->count(); ++i) {
    QListWidgetItem* item = fileListBox1_->item(i);
    if (names.contains(item->text())) {
      item->setSelected(true);
      // The first frame selected becomes the current one, and later ones leave it so. Without a
      // current frame among the selected ones, the preview could follow some other row.
      if (!fileListBox1_->currentItem() || !fileListBox1_->currentItem()->isSelected())
        fileListBox1_->setCurrentItem(item, QItemSelectionModel::NoUpdate);
    }
  }
}

void TMainForm::RequestPreview() {
  // Once the selection has settled (choosing frames passes through others on the way).
  ForgetMastersIfFramesChanged();
  // The preview follows the mouse over the list, else the list's cursor; the line describes
  // the one selected frame.
  QString previewName = hoveredFile_;
  if (previewName.isEmpty() && fileListBox1_->currentItem()) {
    previewName = fileListBox1_->currentItem()->text();
  }
  const QList<QListWidgetItem*> selected = fileListBox1_->selectedItems();
  const QString infoName = selected.size() == 1 ? selected.front()->text() : QString();
  // With exactly one file selected the line stays as it is until ShowPreview brings that file's
  // info.
  if (selected.size() != 1) {
    SetFrameLine(selected.isEmpty() ? QString()
                 : selected.size() <= 4
                     ? tr("%1 files selected", "2 to 4").arg(selected.size())
                     : tr("%1 files selected", "5 or more").arg(selected.size()));
  }
  previewWorker_->Request(QDir::current(), previewName, infoName);
}

// Shows the view and, if hasInfo is set, the line about the selected file. The two may concern
// different files, as the preview can follow the mouse.
void TMainForm::ShowPreview(const QString& file, bool hasInfo, const QString& info,
                            const QImage& view, bool mosaic) {
  previewedFile_ = view.isNull() ? QString() : file;
  previewLabel_->setPixmap(view.isNull() ? QPixmap() : QPixmap::fromImage(view));
  if (hasInfo) {
    // A name longer than the line is cut in its middle with an ellipsis; the tip has it whole.
    const qsizetype colon = info.indexOf(QStringLiteral(": "));
    // For "a.tif: 16 bit" the name is a.tif and ": 16 bit" is put back uncut. Without a colon and
    // space the whole info counts as the name.
    const QString name = colon < 0 ? info : info.left(colon);
    const QString elided =
        frameInfoLabel_->fontMetrics().elidedText(name, Qt::ElideMiddle, frameInfoLabel_->width());
    SetFrameLine(elided + info.mid(name.size()));
    frameInfoLabel_->setToolTip(elided == name ? QString() : info);
    // A colour camera's frame: how it is debayered is in sight, beside Values.
    if (mosaic) ShowRunChoices(true);
  }
  emit PreviewShown(file);
}

void TMainForm::SetFrameLine(const QString& text) {
  // Kept apart from mastersSaid_, so that either can change and ShowFrameLine can join them anew.
  frameLine_ = text;
  ShowFrameLine();
}

void TMainForm::ShowFrameLine() {
  frameInfoLabel_->setText(mastersSaid_.isEmpty() ? frameLine_
                           : frameLine_.isEmpty() ? mastersSaid_
                                                  : frameLine_ + QLatin1Char('\n') + mastersSaid_);
}

void TMainForm::ForgetMasters() {
  if (mastersSaid_.isEmpty()) return;
  mastersSaid_.clear();
  mastersFrames_.clear();
  ShowFrameLine();
}

QStringList TMainForm::ChosenFrames() const {
  // The folder comes first, so equal file names in two folders do not compare as the same choice.
  QStringList chosen{shownFolder_};
  // While the frame table is shown its checked frames count, not the list's selection.
  if (!frameTable_->isHidden()) return chosen + frameTable_->Model()->Included();
  for (int i = 0; i < fileListBox1_->count(); ++i)
    if (fileListBox1_->item(i)->isSelected()) chosen << fileListBox1_->item(i)->text();
  return chosen;
}

void TMainForm::ForgetMastersIfFramesChanged() {
  if (!mastersSaid_.isEmpty() && ChosenFrames() != mastersFrames_) ForgetMasters();
}

// Lets Return and Enter press a focused button, and follows the mouse over the file list. Button
// keys and tool tips are used up here by returning true; mouse moves and leaving still reach the
// list.
bool TMainForm::eventFilter(QObject* watched, QEvent* event) {
  if (auto* button = qobject_cast<QPushButton*>(watched);
      button && event->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(event)->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && button->isEnabled()) {
      button->click();
      return true;
    }
  }
  if (watched == fileListBox1_->viewport()) {
    if (event->type() == QEvent::MouseMove) {
      FileListBox1MouseMove(static_cast<QMouseEvent*>(event)->position().toPoint());
    } else if (event->type() == QEvent::Leave && !hoveredFile_.isEmpty()) {
      // With no hovered file RequestPreview falls back to the list's current item.
      hoveredFile_.clear();
      previewTimer_->start();
    } else if (event->type() == QEvent::ToolTip) {
      const auto* help = static_cast<QHelpEvent*>(event);
      // The tip is brought up to date for this position before it is shown, as no mouse move need
      // have come just before.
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
  // The tip names the nearest item, while the preview needs an item right under the mouse: over
  // blank space there is a tip but no hovered file.
  fileListBox1_->setToolTip(FileListHint(*fileListBox1_, point));
  const QListWidgetItem* under = fileListBox1_->itemAt(point);
  const QString hovered = under ? under->text() : QString();
  // Moving within one row does not restart the timer, which would hold the preview back.
  if (hovered != hoveredFile_) {
    hoveredFile_ = hovered;
    previewTimer_->start();
  }
}

}  // namespace framestack::gui
