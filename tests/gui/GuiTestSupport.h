// Helpers for the window tests: isolated settings, frames on disk, reading results back.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/RunObserver.h"
#include "core/io/frame/MyGlobal.h"

class QListWidget;
class QMessageBox;
class QPushButton;

Q_DECLARE_METATYPE(framestack::RunOutcome)

namespace framestack {
class ScopedMessageCapture;
}

namespace framestack::gui {
struct TForms;
class TMainForm;
}  // namespace framestack::gui

namespace framestack::gui::test {

// Keeps QSettings and the cache location of this test program inside folder; call before any
// QSettings exists.
void IsolateSettings(const QString& folder);

// Writes a width x height 16-bit RGB TIFF frame; pixel(x, y) gives each pixel.
void WriteFrame(const QString& path, int width, int height,
                const std::function<Rgb16(int x, int y)>& pixel);

// The pixels of a TIFF file as this program writes them (little-endian RGB16 from byte 192).
std::vector<Rgb16> ReadResultPixels(const QString& path, int width, int height);

// Selects exactly the given rows of list (clearing the others).
void SelectRows(QListWidget& list, const QList<int>& rows);

// The message boxes on screen now.
QList<QMessageBox*> VisibleMessageBoxes();
// Closes every message box on screen.
void CloseMessageBoxes();

// The set-up the window tests share, called from their initTestCase(), init() and cleanup():
// the settings and the cache location in a folder of the test program's own, each test in a
// new work folder (the current folder while it runs) with the settings and the cache emptied,
// the core's messages captured, the windows made when the test asks for them.
class TWindowFixture {
 public:
  TWindowFixture();
  ~TWindowFixture();

  void InitTestCase();
  // False when the work folder cannot be made. captureMessages false: the core's messages go
  // where the program sends them (the log and message boxes, once the test has installed
  // that routing).
  bool Init(bool captureMessages = true);
  void Cleanup();

  // The windows made (anew: as at the program's next start, from the settings file).
  void OpenWindows();
  void CloseWindows();
  TForms& Forms() { return *forms_; }
  TMainForm& Main();

  QString Work(const QString& name = {}) const;
  QStringList WorkPaths(const QStringList& names) const;

  // What was captured (only when Init captured messages).
  ScopedMessageCapture& Messages() { return *messages_; }
  // A capture of its own for what comes next (the old one goes first: it gives back the
  // handler it found).
  void NewCapture();

  // Clicks button and waits until the operation it starts has ended; Failed when it does not
  // end within timeoutMs.
  RunOutcome RunFrom(QPushButton* button, int timeoutMs = 60000);

 private:
  QTemporaryDir settingsDir_;
  QString startFolder_;
  std::unique_ptr<QTemporaryDir> work_;
  std::unique_ptr<TForms> forms_;
  std::unique_ptr<ScopedMessageCapture> messages_;
};

}  // namespace framestack::gui::test
