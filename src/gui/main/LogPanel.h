// The log below the lists: every message with its time and severity, dockable (it floats as
// a window of its own and docks back with a double click on its title).
#pragma once

#include <QDockWidget>

class QTreeWidget;

namespace framestack::gui {

struct TLogEntry;

class TLogPanel : public QDockWidget {
  Q_OBJECT

 public:
  explicit TLogPanel(QWidget* parent = nullptr);

  QTreeWidget* Lines() const { return lines_; }
  // A few lines high below the lists; the user may drag it taller as a window of its own.
  QSize sizeHint() const override;

 signals:
  // A line was added while the panel was hidden.
  void WantsToBeSeen();

 private:
  void Append(const TLogEntry& entry);

  QTreeWidget* lines_;
};

}  // namespace framestack::gui
