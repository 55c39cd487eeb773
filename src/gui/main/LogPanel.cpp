/*
 * Keeps a table of the program's messages, filled by replaying what the log already holds and then
 * by following its Added signal, both through Append.
 */
#include "gui/main/LogPanel.h"

#include <QHeaderView>
#include <QTreeWidget>

#include "gui/app/MessageLog.h"

namespace framestack::gui {

namespace {

// A long session keeps the newest lines on screen; the log keeps its own copy.
constexpr int kMostLines = 5000;

}  // namespace

TLogPanel::TLogPanel(QWidget* parent) : QDockWidget(tr("Log"), parent), lines_(new QTreeWidget) {
  setObjectName(QStringLiteral("LogPanel"));
  setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetFloatable);
  lines_->setObjectName(QStringLiteral("LogLines"));
  lines_->setRootIsDecorated(false);
  // Spares the view measuring each of up to 5000 rows; it holds because Append flattens line
  // breaks.
  lines_->setUniformRowHeights(true);
  lines_->setColumnCount(3);
  lines_->setHeaderLabels({tr("Time"), tr("Severity"), tr("Message")});
  lines_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  lines_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  lines_->header()->setStretchLastSection(true);
  lines_->setMinimumHeight(60);
  setWidget(lines_);
  // Replayed before the connection is made, so older entries never emit WantsToBeSeen.
  for (const TLogEntry& entry : TMessageLog::Instance().Entries()) Append(entry);
  connect(&TMessageLog::Instance(), &TMessageLog::Added, this, [this](const TLogEntry& entry) {
    Append(entry);
    if (isHidden()) emit WantsToBeSeen();
  });
}

QSize TLogPanel::sizeHint() const {
  return {QDockWidget::sizeHint().width(), 110};
}

void TLogPanel::Append(const TLogEntry& entry) {
  // A message of several lines is one line of the log; its tip shows it whole.
  QString text = entry.Text;
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  // Built with lines_ as parent, the row goes last and belongs to the tree; one taken out again
  // must be deleted by hand.
  auto* line = new QTreeWidgetItem(lines_, {entry.Time.toString(QStringLiteral("HH:mm:ss")),
                                            SeverityName(entry.Severity), text});
  line->setToolTip(2, entry.Text);
  if (entry.Severity == TSeverity::Error) line->setForeground(1, QBrush(Qt::red));
  while (lines_->topLevelItemCount() > kMostLines) delete lines_->takeTopLevelItem(0);
  // Trimming takes rows from the top, so the new line still exists here: a 5001st row costs only
  // row 0.
  lines_->scrollToItem(line);
}

}  // namespace framestack::gui
