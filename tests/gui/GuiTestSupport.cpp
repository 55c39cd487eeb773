/*
 * Builds and takes down the surroundings a window test runs in, and reads and writes the frames it
 * works on. InitTestCase comes once, before the first test: it redirects the settings and notes
 * the start folder. Init then makes a new work folder the current one, OpenWindows builds the
 * windows there, RunFrom drives one operation through them, and Cleanup undoes it all. Main and
 * RunFrom dereference the forms, so OpenWindows has to come first, just as Work needs Init.
 */
#include "GuiTestSupport.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include "core/base/Messages.h"
#include "core/write/TIFFWriter.h"
#include "gui/app/Forms.h"
#include "gui/main/MainUnit.h"

namespace framestack::gui::test {

void IsolateSettings(const QString& folder) {
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
  // Masters kept between runs go under the cache location: the test's own too.
  qputenv("XDG_CACHE_HOME", QFile::encodeName(folder + QStringLiteral("/cache")));
}

void WriteFrame(const QString& path, int width, int height,
                const std::function<Rgb16(int x, int y)>& pixel) {
  std::vector<Rgb16> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) pixels[static_cast<std::size_t>(y) * width + x] = pixel(x, y);
  }
  SaveImageToTIFF(pixels.data(), width, height, QFile::encodeName(path).toStdString());
}

std::vector<Rgb16> ReadResultPixels(const QString& path, int width, int height) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  const QByteArray bytes = file.readAll();
  const qsizetype count = qsizetype(width) * height;
  // The pixels take six bytes each after byte 192, so a 40 x 45 result needs at least 192 + 1800 *
  // 6 = 10992 bytes. A shorter file gives an empty vector, the same answer as a file that cannot
  // be opened.
  if (bytes.size() < 192 + count * 6) return {};
  std::vector<Rgb16> pixels(static_cast<std::size_t>(count));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData()) + 192;
  for (auto& pixel : pixels) {
    // The low byte comes first: bytes 0x34, 0x12 give 0x1234.
    pixel.R = static_cast<std::uint16_t>(p[0] | p[1] << 8);
    pixel.G = static_cast<std::uint16_t>(p[2] | p[3] << 8);
    pixel.B = static_cast<std::uint16_t>(p[4] | p[5] << 8);
    p += 6;
  }
  return pixels;
}

void SelectRows(QListWidget& list, const QList<int>& rows) {
  list.clearSelection();
  // Each row must exist in the list, because the item is dereferenced at once.
  for (int row : rows) list.item(row)->setSelected(true);
}

QList<QMessageBox*> VisibleMessageBoxes() {
  QList<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) boxes << box;
  }
  return boxes;
}

void CloseMessageBoxes() {
  for (QMessageBox* box : VisibleMessageBoxes()) box->close();
}

TWindowFixture::TWindowFixture() = default;
TWindowFixture::~TWindowFixture() = default;

void TWindowFixture::InitTestCase() {
  qRegisterMetaType<RunOutcome>();
  IsolateSettings(settingsDir_.path());
  startFolder_ = QDir::currentPath();
}

bool TWindowFixture::Init(bool captureMessages) {
  QSettings(QStringLiteral("framestack"), QStringLiteral("framestack")).clear();
  QDir(settingsDir_.filePath(QStringLiteral("cache"))).removeRecursively();
  work_ = std::make_unique<QTemporaryDir>();
  if (!work_->isValid()) return false;
  QDir::setCurrent(work_->path());
  if (captureMessages) messages_ = std::make_unique<ScopedMessageCapture>();
  return true;
}

void TWindowFixture::Cleanup() {
  // The windows go while the capture and the work folder still exist, and the current folder is
  // moved back before the work folder is deleted, so the process does not stand in a removed
  // folder.
  forms_.reset();
  messages_.reset();
  QDir::setCurrent(startFolder_);
  work_.reset();
}

void TWindowFixture::OpenWindows() {
  // Without this the old windows would still be alive while CreateForms builds the new ones, since
  // the assignment destroys them only afterwards.
  forms_.reset();
  forms_ = std::make_unique<TForms>(CreateForms());
}

void TWindowFixture::CloseWindows() {
  forms_.reset();
}

TMainForm& TWindowFixture::Main() {
  return *forms_->MainForm;
}

QString TWindowFixture::Work(const QString& name) const {
  return QDir(work_->path()).filePath(name);
}

QStringList TWindowFixture::WorkPaths(const QStringList& names) const {
  QStringList paths;
  for (const QString& name : names) paths << Work(name);
  return paths;
}

void TWindowFixture::NewCapture() {
  messages_.reset();
  messages_ = std::make_unique<ScopedMessageCapture>();
}

RunOutcome TWindowFixture::RunFrom(QPushButton* button, int timeoutMs) {
  // The spy listens before the click, so an operation that ends inside click() is counted too.
  QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
  button->click();
  if (!QTest::qWaitFor([&] { return finished.count() > 0; }, timeoutMs)) {
    qWarning("the operation did not end");
    return RunOutcome::Failed;
  }
  return finished.front().front().value<RunOutcome>();
}

}  // namespace framestack::gui::test
