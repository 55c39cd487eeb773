// Every message a person reads, with its time and severity: the log the main window shows,
// and the one box at most a run ends with.
#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

namespace framestack::gui {

enum class TSeverity { Info, Warning, Error };

struct TLogEntry {
  QDateTime Time;
  TSeverity Severity = TSeverity::Info;
  QString Text;
};

// The severity's word as the log shows it.
QString SeverityName(TSeverity severity);

class TMessageLog : public QObject {
  Q_OBJECT

 public:
  // The program's one log.
  static TMessageLog& Instance();

  const QList<TLogEntry>& Entries() const { return entries_; }
  void Add(TSeverity severity, const QString& text);

  // A message of the core, on the windows' thread. Outside a run it is a box as well as a
  // line; in a run it waits for the run's end. A later message naming a frame that an earlier
  // one of the run named is left out: the first says why the frame failed, the rest are its
  // consequences.
  void Receive(const QString& text);

  // A run over frames (their paths) begins; its messages are collected.
  void BeginRun(const QStringList& frames);
  // The run is over: at most one box (the message itself when there was one, else the first
  // with a count of the rest); returns the run's messages.
  QStringList EndRun();
  bool InRun() const { return inRun_; }

 signals:
  void Added(const framestack::gui::TLogEntry& entry);

 private:
  // The frame the text names (its index in the run), or -1.
  int FrameNamedIn(const QString& text) const;

  QList<TLogEntry> entries_;
  bool inRun_ = false;
  QStringList frameNames_;
  QSet<int> framesReported_;
  QStringList runMessages_;
};

// Routes ShowMessage to the log (and to plain message boxes), on the GUI thread whatever
// thread asks.
void InstallMessageBoxHandler();

// A plain message box with text, modal for the user but without a nested event loop.
void ShowMessageBox(const QString& text);

}  // namespace framestack::gui
