/*
 * Turns the core's messages into log entries and message boxes. The handler queues each text to
 * the GUI thread, where Receive decides by the run state: outside a run it logs and shows the text
 * at once; between BeginRun and EndRun it collects texts and passes over repeats about one frame.
 * EndRun then sums up the collected texts in one box. The lists and the run flag have no lock, so
 * the log has to be used from the GUI thread.
 */
#include "gui/app/MessageLog.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

#include "core/base/Messages.h"

namespace framestack::gui {

namespace {

// A long session keeps the newest lines only.
constexpr qsizetype kMostEntries = 20000;

bool IsNameCharacter(QChar c) {
  return c.isLetterOrNumber() || c == QLatin1Char('_') || c == QLatin1Char('-') ||
         c == QLatin1Char('.');
}

// name occurs in text as a whole name (not inside a longer one).
bool NamesWhole(const QString& text, const QString& name) {
  if (name.isEmpty()) return false;
  for (qsizetype at = text.indexOf(name); at >= 0; at = text.indexOf(name, at + 1)) {
    const qsizetype end = at + name.size();
    // A dot in front is accepted as a boundary; a letter, digit, underscore or hyphen is not, so
    // a_1.tif is not found in data_1.tif.
    const bool before =
        at == 0 || !IsNameCharacter(text[at - 1]) || text[at - 1] == QLatin1Char('.');
    // A dot behind ends the name only if no name character follows it: "cannot read a_1.tif."
    // names the frame, a_1.tif.bak does not.
    const bool after = end >= text.size() || !IsNameCharacter(text[end]) ||
                       (text[end] == QLatin1Char('.') &&
                        (end + 1 >= text.size() || !IsNameCharacter(text[end + 1])));
    if (before && after) return true;
  }
  return false;
}

}  // namespace

QString SeverityName(TSeverity severity) {
  switch (severity) {
    case TSeverity::Info:
      return QCoreApplication::translate("framestack::gui::TMessageLog", "Info");
    case TSeverity::Warning:
      return QCoreApplication::translate("framestack::gui::TMessageLog", "Warning");
    case TSeverity::Error:
      return QCoreApplication::translate("framestack::gui::TMessageLog", "Error");
  }
  return {};
}

// The first call builds the log, and a QObject belongs to the thread that builds it, so that call
// belongs on the GUI thread.
TMessageLog& TMessageLog::Instance() {
  static TMessageLog log;
  return log;
}

void TMessageLog::Add(TSeverity severity, const QString& text) {
  TLogEntry entry{QDateTime::currentDateTime(), severity, text};
  entries_.append(entry);
  if (entries_.size() > kMostEntries) entries_.remove(0, entries_.size() - kMostEntries);
  emit Added(entry);
}

int TMessageLog::FrameNamedIn(const QString& text) const {
  // The longest name that fits wins: frame_1.tif is not frame_11.tif.
  int best = -1;
  qsizetype bestLength = 0;
  for (int i = 0; i < frameNames_.size(); ++i) {
    const QString& path = frameNames_[i];
    const QString bare = QFileInfo(path).fileName();
    for (const QString& name : {path, bare}) {
      // Only a strictly longer match replaces the best one, so of two frames with equal bare names
      // the earlier wins unless the text has the full path.
      if (name.size() > bestLength && NamesWhole(text, name)) {
        best = i;
        bestLength = name.size();
      }
    }
  }
  return best;
}

void TMessageLog::Receive(const QString& text) {
  if (!inRun_) {
    Add(TSeverity::Error, text);
    ShowMessageBox(text);
    return;
  }
  const int frame = FrameNamedIn(text);
  // A text that names no frame is kept each time, even if it repeats.
  if (frame >= 0) {
    if (framesReported_.contains(frame)) return;
    framesReported_.insert(frame);
  }
  runMessages_.append(text);
  Add(TSeverity::Warning, text);
}

void TMessageLog::BeginRun(const QStringList& frames) {
  inRun_ = true;
  frameNames_ = frames;
  framesReported_.clear();
  runMessages_.clear();
}

QStringList TMessageLog::EndRun() {
  inRun_ = false;
  const QStringList said = runMessages_;
  runMessages_.clear();
  frameNames_.clear();
  framesReported_.clear();
  if (said.size() == 1) {
    ShowMessageBox(said.front());
  } else if (said.size() > 1) {
    // Three messages give the first in full and a rest of 2, which takes the "2 to 4" form.
    const int more = int(said.size()) - 1;
    // Whole sentences for each plural form: Czech has three.
    const char* context = "framestack::gui::TMessageLog";
    const QString rest =
        more == 1
            ? QCoreApplication::translate(context, "One more message of this run is in the log.")
        : more <= 4 ? QCoreApplication::translate(
                          context, "%1 more messages of this run are in the log.", "2 to 4")
                          .arg(more)
                    : QCoreApplication::translate(
                          context, "%1 more messages of this run are in the log.", "5 or more")
                          .arg(more);
    ShowMessageBox(said.front() + QStringLiteral("\n\n") + rest);
  }
  return said;
}

void ShowMessageBox(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                              QMessageBox::Ok);
  box->setObjectName(QStringLiteral("MessageBox"));
  // The box has no parent, so closing it is what frees it.
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Modal for the user, but without a nested event loop: the run's updates keep arriving.
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
}

void InstallMessageBoxHandler() {
  SetMessageHandler([](const std::string& text) {
    const QString message = QString::fromStdString(text);
    // The text is captured by value, since the call runs after the handler has returned.
    QMetaObject::invokeMethod(
        qApp, [message] { TMessageLog::Instance().Receive(message); }, Qt::QueuedConnection);
  });
}

}  // namespace framestack::gui
