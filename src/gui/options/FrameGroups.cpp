/*
 * Keeps four lists of calibration files and shows them side by side. The list items are the only
 * store: each holds its full path under Qt::UserRole and its gone mark under kGoneRole, and Files
 * and MissingFiles read them back from there. Files come in by dialog, drop or SetFiles, and all
 * of these go through Add, which expands folders, skips duplicates and marks what isn't on disk. A
 * change to a list ends in ShowCount for the texts and in Changed for listeners.
 */
#include "gui/options/FrameGroups.h"

#include <QColor>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QSet>
#include <QStandardPaths>
#include <QToolButton>
#include <QUrl>
#include <algorithm>

#include "core/base/Catalogue.h"
#include "core/io/Formats.h"
#include "gui/app/Paths.h"
#include "gui/main/NaturalOrder.h"

namespace framestack::gui {

namespace {

// Where an item keeps whether its file was gone at the last check.
constexpr int kGoneRole = Qt::UserRole + 1;

QStringList LocalFiles(const QMimeData* data) {
  QStringList paths;
  if (!data || !data->hasUrls()) return paths;
  // URLs that aren't local files are skipped. When nothing is left, eventFilter doesn't take the
  // drag.
  for (const QUrl& url : data->urls())
    if (url.isLocalFile()) paths << url.toLocalFile();
  return paths;
}

}  // namespace

// Only names the folder; nothing is created on disk here.
QString MasterCacheFolder() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::CacheLocation))
      .filePath(QStringLiteral("masters"));
}

// Subfolders aren't entered. A folder that is missing or holds no known frames gives an empty
// vector, and Add then adds nothing for it.
std::vector<std::string> GroupFrames(const QString& folder) {
  QStringList names = QDir(folder).entryList(QDir::Files, QDir::NoSort);
  names.erase(std::remove_if(names.begin(), names.end(),
                             [](const QString& name) {
                               // A file whose name matches no format is dropped, so a folder may
                               // hold other things beside its frames.
                               return FindFormat(name.toStdString()) == nullptr;
                             }),
              names.end());
  std::sort(names.begin(), names.end(), NaturalLess);
  std::vector<std::string> frames;
  for (const QString& name : names) frames.push_back(LocalPath(QDir(folder).filePath(name)));
  return frames;
}

QString TFrameGroups::Name(int group) {
  switch (group) {
    case Bias:
      return tr("Bias");
    case Dark:
      return tr("Darks");
    case Flat:
      return tr("Flats");
    default:
      return tr("Dark flats");
  }
}

MasterKind TFrameGroups::KindOf(int group) {
  switch (group) {
    case Bias:
      return MasterKind::Bias;
    case Dark:
      return MasterKind::Dark;
    case Flat:
      return MasterKind::Flat;
    default:
      return MasterKind::DarkFlat;
  }
}

// Makes one grid column for each group: heading, list, buttons and status from top to bottom. The
// event filters go in before lists_[g] is set, so eventFilter can run while some entries are still
// null and has to check for that.
TFrameGroups::TFrameGroups(QWidget* parent) : QObject(parent), panel_(new QWidget(parent)) {
  setObjectName(QStringLiteral("FrameGroups"));
  panel_->setObjectName(QStringLiteral("FrameGroupsPanel"));
  auto* grid = new QGridLayout(panel_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setVerticalSpacing(4);
  const char* names[] = {"BiasGroup", "DarkGroup", "FlatGroup", "DarkFlatGroup"};
  // The window showing the groups looks at their files again.
  panel_->installEventFilter(this);
  for (int g = 0; g < Count; ++g) {
    headings_[g] = new QLabel(panel_);
    auto* list = new QListWidget(panel_);
    list->setObjectName(QString::fromLatin1(names[g]));
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setMinimumSize(150, 110);
    list->setAcceptDrops(true);
    list->viewport()->setAcceptDrops(true);
    // Two filters are needed for each list: drags and drops arrive at the viewport, key presses at
    // the list itself.
    list->viewport()->installEventFilter(this);
    list->installEventFilter(this);  // Delete removes the chosen files from the group
    list->setToolTip(tr("Drag frames here from the file list, or use its \"Add to\" menu"));
    lists_[g] = list;
    headings_[g]->setBuddy(list);
    auto* files = new QToolButton(panel_);
    files->setText(tr("Files..."));
    auto* folder = new QToolButton(panel_);
    folder->setText(tr("Folder..."));
    auto* remove = new QToolButton(panel_);
    remove->setText(tr("Remove"));
    remove->setObjectName(QString::fromLatin1(names[g]) + QStringLiteral("Remove"));
    connect(files, &QToolButton::clicked, this, [this, g] { PickFiles(g); });
    connect(folder, &QToolButton::clicked, this, [this, g] { PickFolder(g); });
    connect(remove, &QToolButton::clicked, this, [this, g] { RemoveSelected(g); });
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(2);
    buttons->addWidget(files);
    buttons->addWidget(folder);
    buttons->addWidget(remove);
    buttons->addStretch(1);
    statuses_[g] = new QLabel(panel_);
    statuses_[g]->setObjectName(QString::fromLatin1(names[g]) + QStringLiteral("Status"));
    statuses_[g]->setWordWrap(true);
    statuses_[g]->setMinimumWidth(150);
    grid->addWidget(headings_[g], 0, g);
    grid->addWidget(list, 1, g);
    grid->addLayout(buttons, 2, g);
    grid->addWidget(statuses_[g], 3, g, Qt::AlignTop);
    ShowCount(g);
  }
}

QStringList TFrameGroups::Files(int group) const {
  QStringList files;
  const QListWidget* list = lists_[group];
  for (int i = 0; i < list->count(); ++i) files << list->item(i)->data(Qt::UserRole).toString();
  return files;
}

// Goes through the paths in order and appends the new ones at the end of the list. A path with no
// file behind it is added too, but marked as gone. Changed is emitted once for the whole call, and
// not at all when nothing was added.
int TFrameGroups::Add(int group, const QStringList& paths) {
  QListWidget* list = lists_[group];
  QSet<QString> held;
  for (int i = 0; i < list->count(); ++i) held.insert(list->item(i)->data(Qt::UserRole).toString());
  int added = 0;
  const auto addOne = [&](const QString& path) {
    // Paths are compared in absolute, cleaned form, so /d/x/../a.fit and /d/a.fit count as one
    // file and the second is skipped. Symbolic links aren't resolved: a link and its target are
    // two entries.
    const QString file = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (held.contains(file)) return;
    // Remembered at once, so that a path given twice in one call is also added once.
    held.insert(file);
    auto* item = new QListWidgetItem(QFileInfo(file).fileName(), list);
    item->setData(Qt::UserRole, file);
    Mark(item, !QFileInfo(file).isFile());
    ++added;
  };
  for (const QString& path : paths) {
    if (QFileInfo(path).isDir()) {
      for (const std::string& frame : GroupFrames(path)) addOne(QString::fromStdString(frame));
    } else {
      addOne(path);
    }
  }
  if (added > 0) {
    ShowCount(group);
    emit Changed();
  }
  return added;
}

void TFrameGroups::SetFiles(int group, const QStringList& paths) {
  lists_[group]->clear();
  Add(group, paths);
  // Add updates the texts and emits only when it added something. These two lines cover an empty
  // paths list as well, where the group has just been emptied.
  ShowCount(group);
  emit Changed();
}

void TFrameGroups::RemoveSelected(int group) {
  const QList<QListWidgetItem*> chosen = lists_[group]->selectedItems();
  if (chosen.isEmpty()) return;
  // Deleting a QListWidgetItem also takes it out of its list. selectedItems returned a separate
  // list of pointers, so the loop isn't disturbed by that.
  qDeleteAll(chosen);
  ShowCount(group);
  emit Changed();
}

void TFrameGroups::Clear(int group) {
  if (lists_[group]->count() == 0) return;
  lists_[group]->clear();
  ShowCount(group);
  emit Changed();
}

// Rewrites the heading and the status line from the number of files. This overwrites what
// ShowNotes put there, so the account of a run lasts until the group next changes.
void TFrameGroups::ShowCount(int group) {
  const int count = lists_[group]->count();
  headings_[group]->setText(count == 0 ? Name(group) + QLatin1Char(':')
                                       : tr("%1 (%2):").arg(Name(group)).arg(count));
  // What the run will do with the group; a run's own account replaces it.
  statuses_[group]->setText(count == 0   ? QString()
                            : count == 1 ? tr("One file: the master itself.")
                                         : tr("Frames: made into a master, or the one made "
                                              "earlier from them."));
  // Dark flats only go into a flat made from frames.
  if (count > 0 && group == DarkFlat && lists_[Flat]->count() < 2)
    statuses_[group]->setText(lists_[Flat]->count() == 0
                                  ? tr("Not used: there are no flats.")
                                  : tr("Not used: the flat is a master file."));
  // The text of the dark flats depends on the number of flats: with 5 dark flats, going from 2
  // flats to 1 turns their line to "Not used". While the constructor makes the Flat column, the
  // DarkFlat list is still null, hence the check.
  if (group == Flat && lists_[DarkFlat]) ShowCount(DarkFlat);
}

// A note is matched to its group by kind. One whose source is Given is passed over, which leaves
// the text of ShowCount in place.
void TFrameGroups::ShowNotes(const std::vector<MasterNote>& notes) {
  for (const MasterNote& note : notes)
    for (int g = 0; g < Count; ++g)
      if (KindOf(g) == note.Kind && note.Source != MasterSource::Given)
        statuses_[g]->setText(QString::fromStdString(MasterNoteText(note)));
}

bool TFrameGroups::Mark(QListWidgetItem* item, bool gone) {
  const QString file = QDir::toNativeSeparators(item->data(Qt::UserRole).toString());
  // A new item has no kGoneRole yet, so its first call goes on and sets the tooltip even when the
  // file is there. Later calls with an unchanged state stop here.
  if (item->data(kGoneRole).isValid() && item->data(kGoneRole).toBool() == gone) return gone;
  item->setData(kGoneRole, gone);
  QFont font = item->font();
  font.setItalic(gone);
  font.setStrikeOut(gone);
  item->setFont(font);
  if (gone) {
    item->setForeground(QColor(0xb0, 0x00, 0x20));
    item->setToolTip(file + QLatin1Char('\n') + QString::fromStdString(Text(Msg::GroupFileGone)));
  } else {
    // An empty QVariant takes away the item's own colour, and the list's normal text colour shows
    // again.
    item->setData(Qt::ForegroundRole, QVariant());
    item->setToolTip(file);
  }
  return gone;
}

// Looks at the disk for every item and refreshes its mark. A folder now standing under the file's
// name counts as gone too, because isFile is asked.
int TFrameGroups::CheckFiles() {
  int gone = 0;
  for (QListWidget* list : lists_)
    for (int i = 0; i < list->count(); ++i) {
      QListWidgetItem* item = list->item(i);
      gone += Mark(item, !QFileInfo(item->data(Qt::UserRole).toString()).isFile()) ? 1 : 0;
    }
  return gone;
}

// Reads the marks only and never the disk, so call CheckFiles first when the answer has to be
// current.
QStringList TFrameGroups::MissingFiles(int group) const {
  QStringList files;
  const QListWidget* list = lists_[group];
  for (int i = 0; i < list->count(); ++i)
    if (list->item(i)->data(kGoneRole).toBool())
      files << list->item(i)->data(Qt::UserRole).toString();
  return files;
}

void TFrameGroups::PickFiles(int group) {
  const QStringList chosen =
      QFileDialog::getOpenFileNames(panel_->window(), Name(group), QDir::currentPath());
  Add(group, chosen);
}

void TFrameGroups::PickFolder(int group) {
  const QString chosen =
      QFileDialog::getExistingDirectory(panel_->window(), tr("Folder of frames"), QDir::currentPath());
  // A cancelled dialog gives an empty string, which would otherwise reach Add as a path.
  if (!chosen.isEmpty()) Add(group, {chosen});
}

bool TFrameGroups::eventFilter(QObject* watched, QEvent* event) {
  if (watched == panel_) {
    if (event->type() == QEvent::Show) CheckFiles();
    return QObject::eventFilter(watched, event);
  }
  // The lists are watched while they are made, one after another.
  for (int g = 0; g < Count; ++g)
    if (lists_[g] && watched == lists_[g] && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
      RemoveSelected(g);
      return true;
    }
  int group = -1;
  for (int g = 0; g < Count; ++g)
    if (lists_[g] && watched == lists_[g]->viewport()) group = g;
  if (group < 0) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both cases.
      auto* drag = static_cast<QDragMoveEvent*>(event);
      if (LocalFiles(drag->mimeData()).isEmpty()) return false;
      // The frames stay where they are: a group only names them.
      drag->setDropAction(Qt::CopyAction);
      drag->accept();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const QStringList paths = LocalFiles(drop->mimeData());
      // False hands the event on to the list's own handling.
      if (paths.isEmpty()) return false;
      drop->setDropAction(Qt::CopyAction);
      drop->accept();
      Add(group, paths);
      return true;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace framestack::gui
