// The three windows without a run: start-up, controls, folder and file lists, the hint,
// Cancel, settings and message boxes.
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QToolButton>
#include <QUrl>
#include <QWheelEvent>
#include <QtTest>
#include <thread>

#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "gui/app/Forms.h"
#include "gui/app/MessageLog.h"
#include "gui/app/Paths.h"
#include "gui/main/MainUnit.h"
#include "gui/preview/StretchedPreview.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/result/ImageUnit.h"

using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// Creates an empty file, or empties an existing one, and closes it when the QFile goes out of
// scope. An empty file is enough where just the name matters. A failing QVERIFY leaves this helper
// alone, so the calling test runs on although it is marked as failed.
void Touch(const QString& path) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
}

// The rows from top to bottom as they are displayed, so comparing the result checks order as well
// as content.
QStringList Texts(const QListWidget& list) {
  QStringList texts;
  for (int i = 0; i < list.count(); ++i) texts << list.item(i)->text();
  return texts;
}

// The mount point that holds path, read from the kernel's mount table: the longest mount
// point that is path itself or one of its parent folders.
QString MountPointFromTable(const QString& path) {
  QFile table(QStringLiteral("/proc/self/mounts"));
  if (!table.open(QIODevice::ReadOnly)) return QStringLiteral("/");
  // Symbolic links are resolved first, because the table lists real paths. For a path that does
  // not exist the result is empty, and the answer stays at the root.
  const QString canonical = QDir(path).canonicalPath();
  QString best = QStringLiteral("/");
  // The table is read in one go since files under /proc report a size of 0, which makes a loop
  // that asks for the end of the file unreliable.
  for (const QByteArray& line : table.readAll().split('\n')) {
    const QList<QByteArray> fields = line.split(' ');
    // The mount point is the second field of a line. The piece after the last line break is empty,
    // has a single field and is skipped here.
    if (fields.size() < 2) continue;
    // The table writes spaces in mount points as \040.
    const QString point = QString::fromLocal8Bit(fields[1]).replace(QStringLiteral("\\040"), " ");
    // The slash added to the mount point keeps /data from matching /database. The root needs its
    // own case, because adding a slash to it would give two.
    const bool holds = canonical == point || point == QStringLiteral("/") ||
                       canonical.startsWith(point + QChar('/'));
    // Mount points can be nested. For /dev/shm the entries /, /dev and /dev/shm may all match, and
    // the longest one is the volume that really holds the folder.
    if (holds && point.size() > best.size()) best = point;
  }
  return best;
}

// Stands in for the desktop's opener: records the URLs it is asked to open.
class UrlCatcher : public QObject {
  Q_OBJECT

 public:
  // In the order of the requests, so that a test can check both how often and with what the opener
  // was called.
  QList<QUrl> opened;

 public slots:
  // QDesktopServices calls its handler by name through Qt's meta-object system. Open therefore has
  // to remain a slot, and the class needs Q_OBJECT.
  void Open(const QUrl& url) { opened << url; }
};

}  // namespace

// Each test creates the windows it needs as local objects, so they are gone when it returns. Two
// things outlast a test: the stored settings and the process's current folder. The folder is put
// back after each test; a test that depends on default settings clears them itself.
class WindowsTest : public QObject {
  Q_OBJECT

 private:
  // A member, so that the folder lasts as long as the settings redirected into it.
  QTemporaryDir settingsDir_;
  QString startFolder_;

 private slots:
  void initTestCase() {
    // Has to happen before the first window is created, because the windows read and write stored
    // settings.
    IsolateSettings(settingsDir_.path());
    startFolder_ = QDir::currentPath();
  }
  void cleanup() {
    // Changing the folder in a window changes it for the whole process. Without this line the next
    // test could start in a temporary folder that has already been deleted.
    QDir::setCurrent(startFolder_);
    // Message boxes are windows of their own and do not belong to the forms of a test. One left
    // open would be counted by the next test that looks for visible boxes.
    CloseMessageBoxes();
  }

  // The places are the designed ones, exact to the pixel. CreateForms() does not apply places from
  // an earlier session; that takes a separate call to RestoreSession().
  void startUpCreatesThreeWindowsTheLastTwoHidden() {
    TForms forms = CreateForms();
    QVERIFY(forms.MainForm && forms.ProgressForm && forms.ImageForm);
    QVERIFY(!forms.ProgressForm->isVisible());
    QVERIFY(!forms.ImageForm->isVisible());
    QCOMPARE(forms.MainForm->windowTitle(), QStringLiteral("framestack"));
    QCOMPARE(forms.ProgressForm->windowTitle(), QStringLiteral("Computing"));
    QCOMPARE(forms.ImageForm->windowTitle(), QStringLiteral("Result"));
    QCOMPARE(forms.MainForm->geometry(), QRect(384, 156, 571, 432));
    QCOMPARE(forms.ProgressForm->geometry(), QRect(267, 599, 947, 118));
    QCOMPARE(forms.ImageForm->geometry(), QRect(46, 6, 1270, 707));
  }

  void closingTheMainWindowEndsTheProgramWhateverElseIsOpen() {
    TForms forms = CreateForms();
    forms.MainForm->show();
    forms.ImageForm->show();
    forms.ProgressForm->show();
    // Must be connected before exec(), as the signal is sent while the loop runs. A count of 1
    // shows that closing the main window took the two other open windows with it.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // Only a running event loop ends on its last window; the guard ends it otherwise.
    bool guardFired = false;
    // Queued so that the window is closed from inside the running loop.
    QTimer::singleShot(0, forms.MainForm.get(), [&] { forms.MainForm->close(); });
    QTimer::singleShot(5000, qApp, [&] {
      guardFired = true;
      QCoreApplication::quit();
    });
    QCoreApplication::exec();
    QCOMPARE(lastClosed.count(), 1);
    QVERIFY(!guardFired);
  }

  // Positions and sizes are relative to the control's parent and are checked on windows that were
  // never shown, so the layout must be right from creation. The text column counts for push
  // buttons only; for the other kinds it is left empty and not compared.
  void controlsCarryTheirNamesKindsTextsAndPlaces_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("drives") << "DriveComboBox1"
                            << "QComboBox"
                            << "" << QRect(64, 48, 185, 22);
    // The lists keep their designed top, left edge and height; they share their designed
    // width with the preview beside them.
    QTest::newRow("folders") << "DirectoryListBox1"
                             << "QListWidget"
                             << "" << QRect(40, 80, 168, 241);
    QTest::newRow("files") << "FileListBox1"
                           << "QListWidget"
                           << "" << QRect(220, 80, 168, 241);
    QTest::newRow("preview") << "PreviewLabel"
                             << "QLabel"
                             << "" << QRect(400, 80, 121, 121);
    QTest::newRow("gauge") << "Gauge"
                           << "QProgressBar"
                           << "" << QRect(8, 8, 913, 33);
    QTest::newRow("cancel") << "CancelButton"
                            << "QPushButton"
                            << "Cancel" << QRect(848, 48, 75, 25);
    QTest::newRow("image") << "Image"
                           << "framestack::gui::TResultImage"
                           << "" << QRect(0, 0, 473, 289);
  }
  void controlsCarryTheirNamesKindsTextsAndPlaces() {
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QRect, geometry);
    TForms forms = CreateForms();
    QWidget* control = nullptr;
    for (QWidget* form : {static_cast<QWidget*>(forms.MainForm.get()),
                          static_cast<QWidget*>(forms.ProgressForm.get()),
                          static_cast<QWidget*>(forms.ImageForm.get())}) {
      // Searches the three windows in turn and keeps the first match. The object names must
      // therefore be unique across the windows as well as within one.
      if (!control) control = form->findChild<QWidget*>(name);
    }
    QVERIFY2(control, qPrintable(name));
    // inherits() compares class names as Qt's meta-object system knows them, with the namespace
    // included, and accepts base classes too. That is why the picture's row spells out
    // framestack::gui::TResultImage.
    QVERIFY(control->inherits(kind.toLatin1()));
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);
    QCOMPARE(control->geometry(), geometry);
  }

  // Designed for a narrower font: a button may grow to show its whole text, but the row keeps
  // its order, its line and the lists' width.
  void buttonsStandInOneRowFromNormaliseToAverage() {
    TForms forms = CreateForms();
    TMainForm& main = *forms.MainForm;
    // Listed from left to right. The loop below relies on this order, since it compares each
    // button with the end of the one before it.
    const struct {
      QPushButton* button;
      QString text;
      int designedWidth;
    } row[] = {{main.NormaliseButton(), "Normalise", 75},
               {main.SigmaMedianClippingButton(), "Sigma Median Clipping", 123},
               {main.SigmaClippingButton(), "Sigma Clipping", 83},
               {main.MedianButton(), "Median", 75},
               {main.AverageButton(), "Average", 75}};
    // The smallest x at which the next button may begin. QRect::right() is the last column inside
    // the rectangle, so the next free one is right() + 1: a button at 40 that is 75 wide ends at
    // column 114, and its neighbour may start at 115.
    int left = 40;
    for (const auto& r : row) {
      const QRect g = r.button->geometry();
      QCOMPARE(r.button->text(), r.text);
      QCOMPARE(g.top(), 336);
      QCOMPARE(g.height(), 25);
      QVERIFY(g.left() >= left);
      QVERIFY(g.width() >= r.designedWidth);
      // sizeHint() is the width the current font needs for the text, so the check holds for any
      // font the system picks.
      QVERIFY2(g.width() >= r.button->sizeHint().width(), qPrintable(r.text));
      left = g.right() + 1;
    }
    QCOMPARE(row[0].button->x(), 40);
    // The preview starts at 400 and is 121 wide, so it ends at 521. The button row may pass that
    // edge by one pixel at most.
    QVERIFY(left <= 521 + 1);
  }

  // The buttons in the order they stand, left to right.
  void tabOrderFollowsTheListsThenTheButtons() {
    // The focus chain also holds widgets this test does not list, such as the file filter and the
    // folder settings. They are passed over, so the test fixes the relative order of the eight
    // listed ones and not their being direct neighbours.
    TForms forms = CreateForms();
    TMainForm& main = *forms.MainForm;
    const QList<QWidget*> expected = {main.DriveComboBox1(),
                                      main.DirectoryListBox1(),
                                      main.FileListBox1(),
                                      main.NormaliseButton(),
                                      main.SigmaMedianClippingButton(),
                                      main.SigmaClippingButton(),
                                      main.MedianButton(),
                                      main.AverageButton()};
    QStringList order;
    QWidget* widget = expected.front();
    // The chain is a ring. Starting at the first expected widget and stopping on reaching it again
    // visits each widget of the window once.
    do {
      if (expected.contains(widget)) order << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != expected.front());
    QStringList names;
    for (QWidget* w : expected) names << w->objectName();
    QCOMPARE(order, names);
  }

  void progressWindowStaysOnTopAndKeepsItsGaugeWithin0To100() {
    TForms forms = CreateForms();
    TProgressForm& progress = *forms.ProgressForm;
    QVERIFY(progress.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(progress.Gauge()->minimum(), 0);
    QCOMPARE(progress.Gauge()->maximum(), 100);
    QCOMPARE(progress.Gauge()->value(), 0);
    // Values outside the range are clamped: 150 shows as 100 and -5 as 0. The last entry leaves
    // the gauge at 100, so the reset by BeginRun() after the loop has something to undo.
    const struct {
      int reported;
      int shown;
    } values[] = {{37, 37}, {150, 100}, {-5, 0}, {100, 100}};
    for (const auto& v : values) {
      progress.SetProgress(v.reported);
      QCOMPARE(progress.Gauge()->value(), v.shown);
    }
    // The next run starts from 0, whatever the last one reached.
    progress.BeginRun(QStringLiteral("Median"), 2);
    QCOMPARE(progress.Gauge()->value(), 0);
    // ShowForRun() makes the window visible and leaves the value alone. Resetting belongs to
    // BeginRun(); otherwise showing the window again halfway through a run would throw the gauge
    // back to 0.
    progress.ShowForRun();
    QCOMPARE(progress.Gauge()->value(), 0);
    // Shown again in the run, the window keeps what the run has reached.
    progress.SetProgress(60);
    progress.ShowForRun();
    QCOMPARE(progress.Gauge()->value(), 60);
  }

  void progressWindowSaysWhatRunsAndHowFarItIs() {
    TForms forms = CreateForms();
    TProgressForm& progress = *forms.ProgressForm;
    progress.BeginRun(QStringLiteral("Sigma Clipping"), 30);
    QVERIFY(progress.InfoLabel()->text().startsWith(QStringLiteral("Sigma Clipping: 30 frames")));
    // The number of strips is not known when the run begins. The text leaves it out until
    // SetStrips() supplies it.
    QVERIFY(!progress.InfoLabel()->text().contains(QStringLiteral("strips")));
    progress.SetStrips(100);
    progress.ShowForRun();
    const QString started = progress.InfoLabel()->text();
    QVERIFY2(started.startsWith(QStringLiteral("Sigma Clipping: 30 frames, 100 strips")),
             qPrintable(started));
    // Matches any time under a minute, so a slow machine does not fail the test.
    QVERIFY2(started.contains(QStringLiteral("elapsed 0:")), qPrintable(started));
    // At 0 % there is nothing to estimate the remaining time from, so the text must not mention
    // it. From 40 % on an estimate is possible and has to appear.
    QVERIFY2(!started.contains(QStringLiteral("left")), qPrintable(started));
    progress.SetProgress(40);
    QVERIFY2(progress.InfoLabel()->text().contains(QStringLiteral("left")),
             qPrintable(progress.InfoLabel()->text()));
    progress.BeginRun(QStringLiteral("Normalise"), 12);
    // The dash straight after "12 frames" shows that the 100 strips of the previous run were
    // forgotten.
    QVERIFY2(progress.InfoLabel()->text().startsWith(QStringLiteral("Normalise: 12 frames \u2014")),
             qPrintable(progress.InfoLabel()->text()));
    // Ending the run is what hides the window here; nobody closed it.
    progress.EndRun();
    QVERIFY(!progress.isVisible());
  }

  // Minutes are padded to two digits only when hours stand before them: 75 seconds give 1:15,
  // while 3725 = 3600 + 2 * 60 + 5 gives 1:02:05. A negative duration counts as nothing.
  void durationsReadAsClockTimes_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << "0:00";
    QTest::newRow("seconds") << qint64(9) << "0:09";
    QTest::newRow("minutes") << qint64(75) << "1:15";
    QTest::newRow("hours") << qint64(3725) << "1:02:05";
    QTest::newRow("below zero") << qint64(-3) << "0:00";
  }
  void durationsReadAsClockTimes() {
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(FormatDuration(seconds), text);
  }

  // The question about cancelling belongs to a run. Without one, close() succeeds at once and Esc
  // hides the window, and no question box may be created.
  void closingOrEscapeWithoutARunJustHides() {
    TForms forms = CreateForms();
    forms.ProgressForm->show();
    QVERIFY(forms.ProgressForm->close());
    QVERIFY(!forms.ProgressForm->isVisible());
    forms.ProgressForm->show();
    QTest::keyClick(forms.ProgressForm.get(), Qt::Key_Escape);
    QVERIFY(!forms.ProgressForm->isVisible());
    QVERIFY(!forms.ProgressForm->CancelQuestion());
  }

  // Cancel is a request and not an ending: the button sets the flag and the window stays open.
  // Hiding it is left to the end of the run.
  void cancelSetsTheFlagAndNothingElse() {
    TForms forms = CreateForms();
    forms.ProgressForm->show();
    QVERIFY(!forms.MainForm->Gate()->CancelRequested());
    QTest::mouseClick(forms.ProgressForm->CancelButton(), Qt::LeftButton);
    // The run's gate is the one the main window hands to the next run.
    QVERIFY(forms.MainForm->Gate()->CancelRequested());
    // Both windows must refer to the same gate object. With two separate ones, a press on Cancel
    // would never reach the run.
    QCOMPARE(forms.ProgressForm->Gate(), forms.MainForm->Gate());
    QVERIFY(forms.ProgressForm->isVisible());
  }

  void fileListShowsEveryFileSortedByNameAndNoFolders() {
    QTemporaryDir folder;
    // The upper-case names check that sorting ignores case: by character code, C.bmp would come
    // before a.png. The supported and unsupported types are mixed because the default filter lists
    // everything.
    for (const char* name : {"m31.fits", "b.TIF", "notes.txt", "a.png", "C.bmp"}) {
      Touch(folder.filePath(QString::fromLatin1(name)));
    }
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("subfolder")));
    TMainForm main;
    main.ChangeFolder(folder.path());
    // The temporary folder may be reached through a symbolic link, while the current folder is
    // reported with links resolved. Hence the canonical form on the expected side.
    QCOMPARE(QDir::currentPath(), QDir(folder.path()).canonicalPath());
    QCOMPARE(Texts(*main.FileListBox1()),
             QStringList({"a.png", "b.TIF", "C.bmp", "m31.fits", "notes.txt"}));
    // The way up comes first, ahead of the sorted subfolders. Other tests rely on it being row 0.
    QCOMPARE(Texts(*main.DirectoryListBox1()), QStringList({"..", "subfolder"}));
    QCOMPARE(main.FileListBox1()->selectionMode(), QAbstractItemView::ExtendedSelection);
  }

  void choosingAFolderMakesItTheCurrentFolder() {
    QTemporaryDir folder;
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("night1")));
    Touch(folder.filePath(QStringLiteral("night1/frame.tif")));
    TMainForm main;
    main.ChangeFolder(folder.path());
    QListWidget& folders = *main.DirectoryListBox1();
    const QList<QListWidgetItem*> night = folders.findItems("night1", Qt::MatchExactly);
    QCOMPARE(night.size(), 1);
    // The signal is emitted directly because the gesture that activates an item, a single or a
    // double click, depends on the desktop's settings.
    emit folders.itemActivated(night.front());
    QCOMPARE(QDir::currentPath(), QDir(folder.filePath("night1")).canonicalPath());
    QCOMPARE(Texts(*main.FileListBox1()), QStringList({"frame.tif"}));

    emit folders.itemActivated(folders.item(0));  // ".."
    QCOMPARE(QDir::currentPath(), QDir(folder.path()).canonicalPath());
    // The parent holds a folder and no files, so an empty list shows that the entry from night1
    // was removed on the way back.
    QCOMPARE(Texts(*main.FileListBox1()), QStringList());
  }

  void driveSelectorShowsTheVolumeOfTheCurrentFolder_data() {
    QTest::addColumn<QString>("folder");
    QTest::newRow("the root folder") << "/";
    QTest::newRow("a temporary folder") << QDir::tempPath();
    QTest::newRow("the test's folder") << QDir::currentPath();
    // A volume of its own on most systems: the shared-memory folder.
    if (QFileInfo(QStringLiteral("/dev/shm")).isDir()) QTest::newRow("shared memory") << "/dev/shm";
  }
  void driveSelectorShowsTheVolumeOfTheCurrentFolder() {
    QFETCH(QString, folder);
    TMainForm main;
    main.ChangeFolder(folder);
    QVERIFY(main.DriveComboBox1()->count() >= 1);
    QString expected = MountPointFromTable(folder);
    // The two sides find the mount point independently, the program through VolumeRootOf() and the
    // test by reading the kernel's table.
    QCOMPARE(VolumeRootOf(folder), expected);
    // A mount point the volume list leaves out (or cannot reach) falls back to the root.
    if (main.DriveComboBox1()->findData(expected) < 0) expected = QStringLiteral("/");
    // The entry's data holds the path that the program works with, the text is what the user sees.
    // For a volume both have to be the mount point.
    QCOMPARE(main.DriveComboBox1()->currentData().toString(), expected);
    QCOMPARE(main.DriveComboBox1()->currentText(), expected);
  }

  void fileListHint_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("hint");
    QTest::newRow("over the third file") << 5 << "third"
                                         << "frame3.tif";
    // Below the last row the hint names the last file instead of staying empty. An empty hint is
    // expected only when the list has no files.
    QTest::newRow("below the last file") << 5 << "below"
                                         << "frame5.tif";
    QTest::newRow("over an empty list") << 0 << "top"
                                        << "";
  }
  void fileListHint() {
    QFETCH(int, files);
    QFETCH(QString, where);
    QFETCH(QString, hint);
    QTemporaryDir folder;
    for (int i = 1; i <= files; ++i) Touch(folder.filePath(QStringLiteral("frame%1.tif").arg(i)));
    TMainForm main;
    main.ChangeFolder(folder.path());
    main.show();
    // The rectangles of the rows are reliable only after the list has been laid out, so the window
    // has to be on screen before they are asked for.
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    QListWidget& list = *main.FileListBox1();
    QPoint point(20, 5);
    if (where == "third") point = list.visualItemRect(list.item(2)).center();
    if (where == "below") {
      // The point lies 40 pixels under the last row. The two checks after it make sure that it is
      // inside the list's visible area and yet on no row, which is what the case needs.
      point = QPoint(20, list.visualItemRect(list.item(files - 1)).bottom() + 40);
      QVERIFY(list.viewport()->rect().contains(point));
      QVERIFY(!list.indexAt(point).isValid());
    }
    QCOMPARE(FileListHint(list, point), hint);

    // The same through the mouse: the hint follows it.
    list.setToolTip(QStringLiteral("stale"));
    // The event is built and sent by hand, so the result does not depend on where the real pointer
    // is. It goes to the viewport, the inner widget that receives the list's mouse events.
    QMouseEvent move(QEvent::MouseMove, point, list.viewport()->mapToGlobal(point), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &move);
    QCOMPARE(list.toolTip(), hint);
  }

  void selectedFramesFollowListOrderNotClickOrder() {
    QTemporaryDir folder;
    for (const char* name : {"a.tif", "b.tif", "c.tif", "d.tif"}) {
      Touch(folder.filePath(QString::fromLatin1(name)));
    }
    TMainForm main;
    main.ChangeFolder(folder.path());
    // The rows are picked in the order 3, 0, 2, yet the names must come back as a, c, d. The
    // selection model keeps the order of picking, so the names have to be put into list order.
    SelectRows(*main.FileListBox1(), {3, 0, 2});
    QCOMPARE(main.SelectedFileNames(), (std::vector<std::string>{"a.tif", "c.tif", "d.tif"}));
  }

  void messagesFromAWorkerThreadAppearAsPlainBoxes() {
    // The handler receives a call on the worker thread, but Qt allows widgets on the GUI thread
    // only. The box therefore has to be created later, when the GUI thread gets to it.
    InstallMessageBoxHandler();
    std::thread worker([] { framestack::ShowMessage("Oznacte prosim alespon dva soubory."); });
    // The worker is joined before the handler is removed, so the handler is not replaced while a
    // message is passing through it.
    worker.join();
    framestack::SetMessageHandler({});
    // Retries while running the event loop, which is what gives the pending message the chance to
    // become a box.
    QTRY_COMPARE(VisibleMessageBoxes().size(), 1);
    QMessageBox* box = VisibleMessageBoxes().front();
    QCOMPARE(box->text(), QStringLiteral("Oznacte prosim alespon dva soubory."));
    QCOMPARE(box->icon(), QMessageBox::NoIcon);
    QCOMPARE(box->buttons().size(), 1);
    QVERIFY(box->informativeText().isEmpty());
    QVERIFY(box->detailedText().isEmpty());
  }

  void folderSettingsStartAtTheirDefaultsAndAreKept() {
    {
      // Starts from empty settings so that the defaults show. The inner block destroys the
      // QSettings object, which writes its changes out, before the first window reads them.
      QSettings settings(QStringLiteral("framestack"), QStringLiteral("framestack"));
      settings.clear();
    }
    {
      // This window lives in its own block, so that it is gone before the second one is created.
      // What the second one shows must come from the stored settings.
      TMainForm main;
      QCOMPARE(main.ResultsFolder(), QStringLiteral("results"));
      QCOMPARE(main.NormalisedFolder(), QStringLiteral("normalised"));
      main.SetResultsFolder(QStringLiteral("/data/stacks"));
      main.ResultsFolderEdit()->setText(QStringLiteral("flat"));
      // setText() does not send editingFinished, which comes from Enter or from leaving the field,
      // so the test sends it itself. The value typed last, "flat", replaces the /data/stacks set
      // just before.
      emit main.ResultsFolderEdit()->editingFinished();
      main.SetNormalisedFolder(QString());  // an empty value falls back to the default
    }
    TMainForm again;
    QCOMPARE(again.ResultsFolder(), QStringLiteral("flat"));
    QCOMPARE(again.NormalisedFolder(), QStringLiteral("normalised"));
  }

  void relativeFoldersAreTakenAgainstTheCurrentFolder() {
    QTemporaryDir folder;
    QDir::setCurrent(folder.path());
    // The current folder is read back from Qt, so a temporary path with a symbolic link in it does
    // not upset the comparison. encodeName() gives the bytes the file system uses, as
    // std::filesystem expects here.
    const std::filesystem::path current = QFile::encodeName(QDir::currentPath()).toStdString();
    QCOMPARE(ResolveFolder("results"), current / "results");
    // An absolute setting is returned unchanged, whatever the current folder is.
    QCOMPARE(ResolveFolder("/srv/out"), std::filesystem::path("/srv/out"));
  }

  void resultWindowAtActualSizeScrollsAnImageLargerThanItself() {
    TForms forms = CreateForms();
    TImageForm& result = *forms.ImageForm;
    // A picture of 3000 x 2000 is larger than the designed window of 1270 x 707 in both
    // directions. It opens fitted, so the switch to actual size is needed before there is anything
    // to scroll.
    result.ShowForRun(3000, 2000);
    QVERIFY(QTest::qWaitForWindowExposed(&result));
    result.ActualSizeButton()->click();
    QVERIFY(!result.Fitted());
    QCOMPARE(result.Image()->size(), QSize(3000, 2000));
    QCOMPARE(result.Image()->Picture().size(), QSize(3000, 2000));
    // A scroll bar's maximum is the amount that does not fit into view, so a value above 0 means
    // that part of the picture is outside.
    QVERIFY(result.ScrollBox()->horizontalScrollBar()->maximum() > 0);
    QVERIFY(result.ScrollBox()->verticalScrollBar()->maximum() > 0);
  }

  void stripsAreDrawnFromTheirRedGreenBlueBytes() {
    TImageForm result;
    result.ShowForRun(4, 3);
    // One row of 4 pixels at row 1: the run's high bytes, red first.
    QImage rows(4, 1, QImage::Format_RGB888);
    // Each pixel has three different bytes where it matters, so a swap of red and blue would be
    // noticed: the first must appear as 0x12, 0x34, 0x78 and not in reverse.
    const uchar rgb[] = {0x12, 0x34, 0x78, 0, 0, 0, 0x01, 0x80, 0xFF, 7, 8, 9};
    std::memcpy(rows.scanLine(0), rgb, sizeof rgb);
    // The first argument is the row of the picture at which the strip begins. Its height comes
    // from the image handed over, here a single row.
    result.Image()->DrawRows(1, rows);
    const QImage& picture = result.Image()->Picture();
    QCOMPARE(picture.pixel(0, 1), qRgb(0x12, 0x34, 0x78));
    QCOMPARE(picture.pixel(2, 1), qRgb(0x01, 0x80, 0xFF));
    QCOMPARE(picture.pixel(3, 1), qRgb(7, 8, 9));
    // Rows 0 and 2 lie directly above and below the strip and must stay black, which catches a
    // strip drawn one row off or too high.
    QCOMPARE(picture.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(picture.pixel(0, 2), qRgb(0, 0, 0));
  }

  // Fitted, the whole picture is in view at the largest size the window allows, its shape
  // kept; zoom steps by a fixed factor; 1:1 shows one pixel a pixel.
  void resultWindowFitsAndZooms_data() {
    // One picture has to be reduced, one enlarged, and one is so narrow that its height alone
    // decides the size.
    QTest::addColumn<QSize>("picture");
    QTest::newRow("large result") << QSize(4000, 3000);
    QTest::newRow("tiny result") << QSize(128, 128);
    QTest::newRow("tall strip") << QSize(40, 3000);
  }
  void resultWindowFitsAndZooms() {
    QFETCH(QSize, picture);
    TImageForm result;
    result.ShowForRun(picture.width(), picture.height(), QStringLiteral("Average"));
    QVERIFY(QTest::qWaitForWindowExposed(&result));
    // The room is the viewport's, without frame and scroll bars. Both sizes are noted here while
    // the picture is fitted, and later steps are measured against them.
    const QSize room = result.ScrollBox()->viewport()->size();
    const QSize fitted = result.Image()->size();
    QVERIFY(result.Fitted());
    QVERIFY2(fitted.width() <= room.width() && fitted.height() <= room.height(),
             qPrintable(QStringLiteral("%1x%2 in %3x%4")
                            .arg(fitted.width())
                            .arg(fitted.height())
                            .arg(room.width())
                            .arg(room.height())));
    // At least one side must fill the room to within a pixel, otherwise a larger size would have
    // been possible.
    QVERIFY(room.width() - fitted.width() <= 1 || room.height() - fitted.height() <= 1);
    // The tolerance allows for both sides being rounded to whole pixels.
    QVERIFY(qAbs(double(fitted.width()) / fitted.height() -
                 double(picture.width()) / picture.height()) < 0.05);
    if (picture.width() < room.width() && picture.height() < room.height()) {
      QVERIFY(fitted.width() > picture.width());  // enlarged, not a speck
    }
    QCOMPARE(result.ScrollBox()->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(result.ScrollBox()->verticalScrollBar()->maximum(), 0);

    // A zoom step starts from the fitted size and ends fitting, so from here on resizing the
    // window no longer decides the size.
    result.ZoomInButton()->click();
    QVERIFY(!result.Fitted());
    QVERIFY(qAbs(result.Image()->width() - fitted.width() * TImageForm::kZoomStep) <= 1.0);
    result.ZoomOutButton()->click();
    // One step in and two steps out leave the picture one step below the fitted size.
    result.ZoomOutButton()->click();
    QVERIFY(qAbs(result.Image()->width() - fitted.width() / TImageForm::kZoomStep) <= 1.0);

    result.ActualSizeButton()->click();
    QCOMPARE(result.Image()->size(), picture);
    // Ctrl+wheel over the picture zooms in and out around the pointer.
    const QPoint at = result.ScrollBox()->viewport()->rect().center();
    // A wheel notch is reported as 120, positive for turning away from the user. One notch in and
    // two out, starting from 1:1, leave one step out.
    for (const int delta : {120, -120, -120}) {
      // The rotation is passed as the angle delta, the fourth argument, and the pixel delta is
      // left empty, as an ordinary mouse reports it. The Ctrl modifier turns scrolling into
      // zooming.
      QWheelEvent wheel(at, result.ScrollBox()->viewport()->mapToGlobal(at), QPoint(),
                        QPoint(0, delta), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase,
                        false);
      QApplication::sendEvent(result.ScrollBox()->viewport(), &wheel);
    }
    // The width is compared with a single division and one rounding, so intermediate steps must
    // not add rounding errors. A picture 128 wide gives 102.4 at a step of 1.25, shown as 102. The
    // lower bound of 1 keeps a narrow picture from vanishing.
    QCOMPARE(result.Image()->width(),
             std::max(1, int(std::lround(picture.width() / TImageForm::kZoomStep))));
    result.FitButton()->click();
    QVERIFY(result.Fitted());
    // The window has kept its size, so fitting again must give exactly the size noted at the
    // start.
    QCOMPARE(result.Image()->size(), fitted);
  }

  void fittedResultFollowsTheWindowAndTheKeys() {
    TImageForm result;
    result.ShowForRun(4000, 3000);
    QVERIFY(QTest::qWaitForWindowExposed(&result));
    const QSize before = result.Image()->size();
    result.resize(result.width() / 2, result.height() / 2);
    // The resize takes effect through later events, hence the repeated check. While fitted, the
    // picture must follow the window without a button being pressed.
    QTRY_VERIFY(result.Image()->width() < before.width());
    QVERIFY(result.Image()->width() <= result.ScrollBox()->viewport()->width());
    result.activateWindow();
    // Keyboard shortcuts work only in the active window.
    QVERIFY(QTest::qWaitForWindowActive(&result));
    QTest::keyClick(&result, Qt::Key_1, Qt::ControlModifier);
    QCOMPARE(result.Image()->size(), QSize(4000, 3000));
    QTest::keyClick(&result, Qt::Key_Minus, Qt::ControlModifier);
    // One step out from 4000 is 4000 / 1.25 = 3200, so the key takes the same step as the button.
    QCOMPARE(result.Image()->width(), 3200);
    QTest::keyClick(&result, Qt::Key_0, Qt::ControlModifier);
    QVERIFY(result.Fitted());
  }

  void draggingThePictureScrollsIt() {
    TImageForm result;
    result.ShowForRun(3000, 2000);
    QVERIFY(QTest::qWaitForWindowExposed(&result));
    result.ActualSize();
    QScrollBar* h = result.ScrollBox()->horizontalScrollBar();
    QScrollBar* v = result.ScrollBox()->verticalScrollBar();
    // Both bars start away from their ends, leaving room to scroll in either direction.
    h->setValue(500);
    v->setValue(500);
    QWidget* image = result.Image();
    // mapFromParent() gives the picture's own coordinate at the corner of its parent. Adding 200
    // in both directions puts the press on a visible part of the scrolled picture.
    const QPoint from = image->mapFromParent(QPoint(0, 0)) + QPoint(200, 200);
    QTest::mousePress(image, Qt::LeftButton, Qt::NoModifier, from);
    // For a move, the button that caused the event is none, while the held buttons include the
    // left one. That second value is what tells dragging from plain hovering.
    QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(-100, -40)),
                     QPointF(image->mapToGlobal(from + QPoint(-100, -40))), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(image, &move);
    QTest::mouseRelease(image, Qt::LeftButton, Qt::NoModifier, from + QPoint(-100, -40));
    // The picture follows the hand: moving the pointer 100 to the left and 40 up uncovers what
    // lies to the right and below, so the bars go from 500 to 600 and 540.
    QCOMPARE(h->value(), 600);
    QCOMPARE(v->value(), 540);
  }

  void resultCaptionStatusAndOpenFolder_data() {
    // The ending column is turned into the two flags of RunEnded(): saved, cancelled, or neither
    // of them, which stands for a failure.
    QTest::addColumn<QString>("ending");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("canOpen");
    QTest::newRow("saved") << "saved" << QStringLiteral("Sigma Clipping \u2014 saved") << true;
    QTest::newRow("cancelled") << "cancelled" << QStringLiteral("Sigma Clipping \u2014 cancelled")
                               << false;
    QTest::newRow("failed") << "failed" << QStringLiteral("Sigma Clipping \u2014 failed") << false;
  }
  void resultCaptionStatusAndOpenFolder() {
    QFETCH(QString, ending);
    QFETCH(QString, caption);
    QFETCH(bool, canOpen);
    UrlCatcher catcher;
    // Routes file URLs to the catcher, so no file manager opens during the test. The slot is given
    // by its name.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "Open");
    QTemporaryDir folder;
    const QString saved =
        QDir(folder.path()).filePath(QStringLiteral("with space/SigmaClippingResult.tif"));
    TImageForm result;
    result.ShowForRun(300, 200, QStringLiteral("Sigma Clipping"));
    QCOMPARE(result.windowTitle(), QStringLiteral("Sigma Clipping \u2014 0 %"));
    // While a run goes on there is no result to open, so the button must be disabled before
    // RunEnded() decides.
    QVERIFY(!result.OpenFolderButton()->isEnabled());
    result.SetRunProgress(34);
    QCOMPARE(result.windowTitle(), QStringLiteral("Sigma Clipping \u2014 34 %"));
    result.RunEnded(ending == "saved", ending == "cancelled", QStringList{saved});
    QCOMPARE(result.windowTitle(), caption);
    QCOMPARE(result.OpenFolderButton()->isEnabled(), canOpen);
    QCOMPARE(result.StatusLabel()->text().contains(QDir::toNativeSeparators(saved)), canOpen);
    // On a disabled button click() does nothing. In the cancelled and failed cases the catcher
    // must therefore stay empty.
    result.OpenFolderButton()->click();
    // The handler is removed before the last checks, because a failing check returns from the
    // function and destroys the catcher.
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    if (canOpen) {
      QCOMPARE(catcher.opened,
               QList<QUrl>{QUrl::fromLocalFile(QDir(folder.path()).filePath("with space"))});
    } else {
      QVERIFY(catcher.opened.isEmpty());
    }
  }

  void namesSortInNaturalOrder_data() {
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::newRow("2 before 10") << "frame_2.tif"
                                 << "frame_10.tif";
    QTest::newRow("200 before 1000") << "frame_200.tif"
                                     << "frame_1000.tif";
    // By character code the capital B comes before a small a. Here the letter decides without
    // regard to case, and so a10 goes before B2.
    QTest::newRow("case does not count") << "a10.fits"
                                         << "B2.fits";
    QTest::newRow("numbers inside names") << "m31_2_r.tif"
                                          << "m31_10_b.tif";
    // Both numbers exceed what 64 bits hold, about 1.8 * 10^19. Runs of digits must therefore be
    // compared by length and digits and not converted to an integer.
    QTest::newRow("longer runs than 64 bits") << "x99999999999999999999"
                                              << "x100000000000000000000";
    // 007 and 7 have the same value, yet one name must come first. Otherwise the two would count
    // as equal and their order in the list would not be fixed.
    QTest::newRow("leading zeros: same value, a total order") << "f007.tif"
                                                              << "f7.tif";
    QTest::newRow("prefix first") << "frame"
                                  << "frame1";
    QTest::newRow("letters by letters") << "abc"
                                        << "abd";
  }
  void namesSortInNaturalOrder() {
    QFETCH(QString, first);
    QFETCH(QString, second);
    // Together these are the rules a sort needs from its comparison: first before second, not the
    // reverse, and no name before itself. Breaking them makes the behaviour of std::sort
    // undefined.
    QVERIFY(NaturalLess(first, second));
    QVERIFY(!NaturalLess(second, first));
    QVERIFY(!NaturalLess(first, first));
  }

  void fileListIsInNaturalOrder() {
    QTemporaryDir folder;
    // Created out of order and with one capital letter, so neither the order of creation nor plain
    // character order gives the expected list.
    for (const char* name : {"frame_1000.tif", "frame_200.tif", "frame_2.tif", "Frame_10.tif",
                             "frame_1.tif", "dark.fits"}) {
      Touch(folder.filePath(QString::fromLatin1(name)));
    }
    // The folder list follows the same rule: night9 goes before night10, which plain text order
    // would reverse.
    for (const char* name : {"night10", "night9"}) QVERIFY(QDir(folder.path()).mkdir(name));
    TMainForm main;
    main.ChangeFolder(folder.path());
    QCOMPARE(Texts(*main.FileListBox1()),
             QStringList({"dark.fits", "frame_1.tif", "frame_2.tif", "Frame_10.tif",
                          "frame_200.tif", "frame_1000.tif"}));
    QCOMPARE(Texts(*main.DirectoryListBox1()), QStringList({"..", "night9", "night10"}));
  }

  void filterShowsAllFilesOrOnlySupportedFrames() {
    QTemporaryDir folder;
    // The name f.tiff.bak checks that the last suffix decides and not a known one in the middle.
    // README has no suffix at all, and the capitals check that case is ignored.
    for (const char* name : {"a.fit", "b.FTS", "c.jpeg", "d.act", "notes.txt", "e.bif", "README",
                             "f.tiff.bak", "g.PNG"}) {
      Touch(folder.filePath(QString::fromLatin1(name)));
    }
    TMainForm main;
    main.ChangeFolder(folder.path());
    QComboBox& filter = *main.FileFilterBox();
    QCOMPARE(filter.currentText(), QStringLiteral("All files"));
    QCOMPARE(main.FileListBox1()->count(), 9);
    // The rows refer to the unfiltered list of nine, where f.tiff.bak is row 5 and g.PNG row 6.
    SelectRows(*main.FileListBox1(), {0, 4, 6});  // a.fit, e.bif and g.PNG
    filter.setCurrentIndex(filter.findText(QStringLiteral("Supported frames")));
    QCOMPARE(Texts(*main.FileListBox1()),
             QStringList({"a.fit", "b.FTS", "c.jpeg", "d.act", "e.bif", "g.PNG"}));
    // The selection survives, the last row included.
    QCOMPARE(main.SelectedFileNames(), (std::vector<std::string>{"a.fit", "e.bif", "g.PNG"}));
    filter.setCurrentIndex(filter.findText(QStringLiteral("All files")));
    QCOMPARE(main.FileListBox1()->count(), 9);
  }

  void fileListRefreshesOnF5AndWhenTheFolderChanges() {
    QTemporaryDir folder;
    Touch(folder.filePath("frame_1.tif"));
    TMainForm main;
    main.ChangeFolder(folder.path());
    main.show();
    main.activateWindow();
    // F5 is a key of the window, so the window must be active before the key is sent.
    QVERIFY(QTest::qWaitForWindowActive(&main));
    SelectRows(*main.FileListBox1(), {0});
    // F5 reads the folder at once, keeping the selection.
    Touch(folder.filePath("frame_2.tif"));
    // The list is checked right after the key without waiting, since F5 reads the folder before it
    // returns.
    QTest::keyClick(&main, Qt::Key_F5);
    QCOMPARE(Texts(*main.FileListBox1()), QStringList({"frame_1.tif", "frame_2.tif"}));
    QCOMPARE(main.SelectedFileNames(), std::vector<std::string>{"frame_1.tif"});
    // A file arriving from elsewhere shows without a key.
    Touch(folder.filePath("frame_10.tif"));
    // A change made outside the window is noticed through the event loop, hence the repeated
    // check. The new name also has to land in natural order, after frame_2.tif.
    QTRY_COMPARE(Texts(*main.FileListBox1()),
                 QStringList({"frame_1.tif", "frame_2.tif", "frame_10.tif"}));
    QVERIFY(QFile::remove(folder.filePath("frame_2.tif")));
    QTRY_COMPARE(Texts(*main.FileListBox1()), QStringList({"frame_1.tif", "frame_10.tif"}));
    // Removing a neighbour rebuilds the list, and the selected frame must still be selected
    // afterwards.
    QCOMPARE(main.SelectedFileNames(), std::vector<std::string>{"frame_1.tif"});
  }

  void oneSelectedFrameIsDescribedAndPreviewed() {
    QTemporaryDir folder;
    WriteFrame(folder.filePath("wide.tif"), 90, 30, [](int x, int y) {
      // The highest value is 1000 + 89 * 500 + 29 = 45529, which fits into 16 bits, so the
      // gradient does not wrap round.
      const auto v = static_cast<std::uint16_t>(1000 + x * 500 + y);
      return framestack::Rgb16{v, v, v};
    });
    WriteFrame(folder.filePath("b.tif"), 20, 20, [](int, int) { return framestack::Rgb16{}; });
    Touch(folder.filePath("notes.txt"));
    // Collects messages instead of showing them, so the test can prove at the end that merely
    // looking at an unsupported file raises none.
    framestack::ScopedMessageCapture messages;
    TMainForm main;
    main.ChangeFolder(folder.path());
    QListWidget& list = *main.FileListBox1();
    QSignalSpy shown(&main, &TMainForm::PreviewShown);

    // The list is sorted as b.tif, notes.txt, wide.tif, so rows 0, 1 and 2 below stand for these
    // three.
    list.setCurrentRow(2);  // wide.tif
    // The description appears some time after the row is chosen, so the check is repeated while
    // the event loop runs.
    QTRY_COMPARE(main.FrameInfoLabel()->text(),
                 QStringLiteral("wide.tif: 90 x 30, 16-bit, 3 channels"));
    QCOMPARE(main.PreviewedFile(), QStringLiteral("wide.tif"));
    const QPixmap preview = main.PreviewLabel()->pixmap();
    QVERIFY(!preview.isNull());
    QVERIFY(preview.width() <= main.PreviewLabel()->width());
    // A frame of 90 x 30 is three times as wide as it is high, and scaling it down must keep that.
    QCOMPARE(preview.width(), 3 * preview.height());  // the frame's shape

    // The mouse resting on another frame previews that one; the line stays with the
    // selected frame. Leaving the list brings the cursor's frame back.
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    // The centre of the first row, which is b.tif, while the selection stays on wide.tif.
    const QPoint overB = list.visualItemRect(list.item(0)).center();
    QMouseEvent move(QEvent::MouseMove, overB, list.viewport()->mapToGlobal(overB), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(list.viewport(), &move);
    QTRY_COMPARE(main.PreviewedFile(), QStringLiteral("b.tif"));
    QCOMPARE(main.FrameInfoLabel()->text(),
             QStringLiteral("wide.tif: 90 x 30, 16-bit, 3 channels"));
    // Sent to the viewport like the move before it, because that is where the list notices the
    // pointer.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(list.viewport(), &leave);
    QTRY_COMPARE(main.PreviewedFile(), QStringLiteral("wide.tif"));

    list.setCurrentRow(1);  // notes.txt
    QTRY_COMPARE(main.FrameInfoLabel()->text(), QStringLiteral("notes.txt: not a supported frame"));
    // The picture of the frame shown before must be removed, or it would seem to belong to
    // notes.txt.
    QVERIFY(main.PreviewLabel()->pixmap().isNull());
    QCOMPARE(messages.Messages(), std::vector<std::string>{});  // no box for a glance

    // With more than one frame selected the line gives their number instead of describing one of
    // them.
    list.selectAll();
    QTRY_COMPARE(main.FrameInfoLabel()->text(), QStringLiteral("3 files selected"));
  }

  void previewStretchesBetweenTheDarkestAndBrightestSamples() {
    // A faint grey ramp with one hot pixel: the ramp fills the range, the hot pixel does not
    // squeeze it.
    const int w = 200, h = 100;
    std::vector<std::uint16_t> samples(std::size_t(w) * h);
    for (int y = 0; y < h; ++y) {
      // The ramp runs from 1000 at the left edge to 1199 at the right, the same in each row.
      for (int x = 0; x < w; ++x) samples[std::size_t(y) * w + x] = std::uint16_t(1000 + x);
    }
    // One sample in 20000 gets the highest value. Taken as the bright end of the range, it would
    // leave the ramp 199 / 64535 of the scale, less than one grey level out of 255, and the
    // preview would look black.
    samples[50 * w + 100] = 65535;
    // The last argument limits the longer side: 200 x 100 becomes 100 x 50.
    const QImage view = StretchedPreview(samples.data(), w, h, 1, 100);
    QCOMPARE(view.size(), QSize(100, 50));
    // The ends are tested with some tolerance, because scaling mixes neighbouring samples and a
    // few samples at each end may be cut off.
    QVERIFY(qRed(view.pixel(0, 25)) < 20);
    QVERIFY(qRed(view.pixel(99, 25)) > 235);
    QVERIFY(qRed(view.pixel(25, 25)) < qRed(view.pixel(75, 25)));
    // Missing samples and a channel count of 2 both give a null image, which the caller can test
    // for.
    QVERIFY(StretchedPreview(nullptr, w, h, 1, 100).isNull());
    QVERIFY(StretchedPreview(samples.data(), w, h, 2, 100).isNull());
  }

  // However small the window is made, every control keeps its place in the order and its
  // whole size; made large, the lists take the room.
  void layoutKeepsEveryControlVisibleAndGrowsTheLists_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("designed") << QSize(571, 432);
    // Smaller than the window allows on purpose: the test then expects the minimum size instead of
    // the one asked for.
    QTest::newRow("too small") << QSize(350, 250);
    QTest::newRow("large") << QSize(1400, 950);
  }
  void layoutKeepsEveryControlVisibleAndGrowsTheLists() {
    QFETCH(QSize, size);
    TMainForm main;
    main.show();
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    main.resize(size);
    // Qt does not let a window shrink below its minimum, so the expected size is the larger of the
    // two in each direction.
    QTRY_VERIFY(main.size() == size.expandedTo(main.minimumSize()));
    // Waits until the layout has settled. In the designed size the lists end at 80 + 241 = 321,
    // and 15 pixels further down, at 336, the buttons begin. The + 1 is there because bottom() is
    // the last row inside the rectangle.
    QTRY_VERIFY(main.FileListBox1()->geometry().bottom() + 1 + 15 ==
                main.AverageButton()->geometry().top());
    const QRect window = main.rect();
    const QList<QWidget*> controls = {
        main.DriveComboBox1(),  main.DirectoryListBox1(),   main.FileListBox1(),
        main.FileFilterBox(),   main.PreviewLabel(),        main.AverageButton(),
        main.MedianButton(),    main.SigmaClippingButton(), main.SigmaMedianClippingButton(),
        main.NormaliseButton(), main.ResultsFolderEdit(),   main.NormalisedFolderEdit()};
    for (QWidget* control : controls) {
      QVERIFY2(window.contains(control->geometry()), qPrintable(control->objectName()));
      // minimumSizeHint() is the least width at which the control can still show its content.
      // Being inside the window is not enough if the control has been squeezed.
      QVERIFY2(control->width() >= control->minimumSizeHint().width(),
               qPrintable(control->objectName()));
      QVERIFY2(control->isVisible(), qPrintable(control->objectName()));
    }
    const QRect files = main.FileListBox1()->geometry();
    const QRect folders = main.DirectoryListBox1()->geometry();
    QCOMPARE(files.top(), folders.top());
    QCOMPARE(files.height(), folders.height());
    QVERIFY(folders.right() < files.left());
    // From left to right the order is folders, files, preview, with no overlap at any of the three
    // sizes.
    QVERIFY(files.right() < main.PreviewLabel()->x());
    for (QPushButton* b : {main.NormaliseButton(), main.SigmaMedianClippingButton(),
                           main.SigmaClippingButton(), main.MedianButton(), main.AverageButton()}) {
      QVERIFY(b->y() > files.bottom());
      QVERIFY(b->width() >= b->sizeHint().width());
      QVERIFY(main.ResultsFolderEdit()->y() > b->geometry().bottom());
    }
    QVERIFY(main.NormalisedFolderEdit()->y() > main.ResultsFolderEdit()->geometry().bottom());
    if (size.width() > 571) {
      // Compared with the designed 168 x 241, the file list must have gained in both directions.
      QVERIFY(files.width() > 168 && files.height() > 241);
      // height() - 1 is the window's last pixel row, so a margin of 10 pixels stays free below the
      // last field.
      QCOMPARE(main.height() - 1 - main.NormalisedFolderEdit()->geometry().bottom(), 10);
    }
    // The minimum must not exceed the designed 571 x 432, or the window could not open at its
    // designed size.
    QVERIFY(main.minimumWidth() <= 571 && main.minimumHeight() <= 432);
  }

  void windowPlacesAndTheLastFolderAreRemembered() {
    // Removes places and folders stored by earlier tests. The temporary QSettings object writes
    // the change out when it is destroyed at the end of the statement.
    QSettings(QStringLiteral("framestack"), QStringLiteral("framestack")).clear();
    QTemporaryDir folder;
    Touch(folder.filePath("frame.tif"));
    const QRect mainPlace(100, 120, 700, 500);
    const QRect resultPlace(300, 40, 800, 600);
    {
      TForms forms = CreateForms();
      forms.MainForm->setGeometry(mainPlace);
      forms.ImageForm->setGeometry(resultPlace);
      forms.MainForm->ChangeFolder(folder.path());
      // The session is saved while the windows still exist, since their places and the current
      // folder are read from them. The block then destroys them, so the second set can know the
      // values from the settings alone.
      forms.SaveSession();
    }
    // Leaves the chosen folder, so that finding it current again at the end is the work of
    // RestoreSession().
    QDir::setCurrent(startFolder_);
    TForms again = CreateForms();
    QCOMPARE(again.MainForm->geometry(), QRect(384, 156, 571, 432));  // until restored
    again.RestoreSession();
    QCOMPARE(again.MainForm->geometry(), mainPlace);
    QCOMPARE(again.ImageForm->geometry(), resultPlace);
    // The progress window was not moved, so restoring must leave it at its designed place.
    QCOMPARE(again.ProgressForm->geometry(), QRect(267, 599, 947, 118));
    QCOMPARE(QDir::currentPath(), QDir(folder.path()).canonicalPath());
    // The restored folder must also be listed in the window; setting the process's current folder
    // alone would not be enough.
    QCOMPARE(Texts(*again.MainForm->FileListBox1()), QStringList({"frame.tif"}));
  }
};

// Creates the QApplication and runs the tests in the order of their declaration. The .moc file
// after it also covers UrlCatcher, the second class with Q_OBJECT in this source file.
QTEST_MAIN(WindowsTest)
#include "WindowsTest.moc"
