// The calibration frame groups: Bias, Darks, Flats and Dark flats, each a list of files the
// user fills from the file list (its "Add to" menu, or by dragging the chosen files onto a
// group), from a folder or from files anywhere. The Lights are the frames chosen in the file
// list, as ever. A group of one file gives that file as its master; a group of more frames
// is made into a master for the run, kept in the cache and used again while its frames stay
// the same.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "core/run/MasterCache.h"

class QLabel;
class QListWidget;
class QListWidgetItem;
class QWidget;

namespace framestack::gui {

// The folder under the user's cache location where masters made from groups are kept.
QString MasterCacheFolder();

// The frames of a folder, in natural order (only files the loader takes).
std::vector<std::string> GroupFrames(const QString& folder);

class TFrameGroups : public QObject {
  Q_OBJECT

 public:
  // In the order of TRunChoices::Group.
  enum Group { Bias = 0, Dark = 1, Flat = 2, DarkFlat = 3, Count = 4 };

  explicit TFrameGroups(QWidget* parent);

  // The four lists side by side, each with its buttons and its status line.
  QWidget* Panel() const { return panel_; }
  QListWidget* List(int group) const { return lists_[group]; }
  QLabel* Status(int group) const { return statuses_[group]; }
  // The group's name as menus and headings show it ("Darks").
  static QString Name(int group);
  // The kind of master a group is made into.
  static MasterKind KindOf(int group);

  // The group's files (full paths), in the order they were added.
  QStringList Files(int group) const;
  // Adds files (full paths; folders give the frames they hold); one already in the group
  // stays where it is. Returns how many were added.
  int Add(int group, const QStringList& paths);
  void SetFiles(int group, const QStringList& paths);
  void RemoveSelected(int group);
  void Clear(int group);
  // How the run's masters came to be, on each group's status line.
  void ShowNotes(const std::vector<MasterNote>& notes);
  // Looks whether each file of the groups is still where it was added (when the window shows
  // and before a run; the groups are never watched): one deleted or moved is marked in its
  // list, its tooltip saying so; one that is back loses the mark. Returns how many are gone.
  int CheckFiles();
  // The files of the group marked as gone at the last check (full paths, in list order).
  QStringList MissingFiles(int group) const;

 signals:
  void Changed();

 protected:
  // Files dropped onto a list join its group.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void PickFiles(int group);
  void PickFolder(int group);
  void ShowCount(int group);
  // Marks item as gone (or not); true when it is gone.
  static bool Mark(QListWidgetItem* item, bool gone);

  QWidget* panel_;
  QListWidget* lists_[Count] = {};
  QLabel* headings_[Count] = {};
  QLabel* statuses_[Count] = {};
};

}  // namespace framestack::gui
