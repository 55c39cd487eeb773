// The desktop program as a workspace: the log and the one box a run ends with, the gauge over
// an aligning run, the result window's state between runs and its place on the screen.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include "../align/StarField.h"
#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "gui/app/Forms.h"
#include "gui/app/MessageLog.h"
#include "gui/main/LogPanel.h"
#include "gui/main/MainUnit.h"
#include "gui/options/ResultOptions.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/result/ImageUnit.h"

using framestack::Rgb16;
using framestack::RunOutcome;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

constexpr int kRunTimeoutMs = 60000;
// The double-click test spells this size out as "200 x 150" in the text it expects, so a change
// here needs the same change there.
constexpr int kW = 200, kH = 150;

// Frames of one star field, each turned and shifted; the frames listed in blank are flat, so
// the alignment finds no stars in them.
void WriteStarSeries(const QString& folder, int count, const QList<int>& blank = {}) {
  // The star field is asked for with a margin of 80 px beyond the frame, so that a turned or
  // shifted frame still has stars near its borders instead of empty corners.
  const auto sky = framestack::test::RandomSky(120, -80, -80, kW + 80, kH + 80, 4);
  for (int i = 0; i < count; ++i) {
    // The index is padded to two digits, so sorting by name keeps the frames in index order up to
    // 99. Tests rely on this when they look up names such as frame01.tif.
    const QString path =
        QDir(folder).filePath(QStringLiteral("frame%1.tif").arg(i, 2, 10, QChar('0')));
    if (blank.contains(i)) {
      WriteFrame(path, kW, kH, [](int, int) { return Rgb16{5000, 5000, 5000}; });
      continue;
    }
    // Frame 0 gets no turn and no shift. Frame 5 gets a turn of 33 * 5 = 165 with shifts of 3 * 2
    // = 6 and -2 * 1 = -2. The scale stays 1.0, so the alignment only has to recover turn and
    // shift.
    const auto m =
        framestack::test::Similarity(kW, kH, 33.0 * i, 1.0, 3.0 * (i % 3), -2.0 * (i % 2), false);
    const auto pixels =
        framestack::test::ToRgb(framestack::test::RenderSky(sky, m, kW, kH, 20.0, i + 1));
    // The rendered pixels lie row by row, so (x, y) is at y * kW + x. Pixel (3, 2) is at 2 * 200 +
    // 3 = 403.
    WriteFrame(path, kW, kH,
               [&](int x, int y) { return pixels[std::size_t(y) * kW + std::size_t(x)]; });
  }
}

// A FITS image of one plane, width x height, of the given BITPIX, samples zero.
void WriteFits(const QString& path, int width, int height, int bitpix) {
  QByteArray header;
  const auto card = [&](const QString& text) { header += text.leftJustified(80, ' ').toLatin1(); };
  card(QStringLiteral("SIMPLE  =                    T"));
  // The keyword and "= " take 10 characters and the number is right-aligned in the next 20, so it
  // ends in column 30, where fixed-format FITS values end.
  card(QStringLiteral("BITPIX  = %1").arg(bitpix, 20));
  card(QStringLiteral("NAXIS   =                    2"));
  card(QStringLiteral("NAXIS1  = %1").arg(width, 20));
  card(QStringLiteral("NAXIS2  = %1").arg(height, 20));
  card(QStringLiteral("END"));
  // The six cards take 480 bytes. A FITS header is filled with spaces, not zero bytes, up to the
  // 2880-byte boundary where the data must begin.
  header = header.leftJustified(2880, ' ');
  // A negative BITPIX marks floating-point samples, so only its magnitude gives the size: -32
  // means 4 bytes, and a 6 x 4 image takes 96.
  const qsizetype bytes = qsizetype(width) * height * (std::abs(bitpix) / 8);
  // For 96 bytes of data the filling is 2880 - 96 = 2784. The outer remainder makes the filling 0,
  // not another 2880, when the data already ends on a block boundary.
  QByteArray data(bytes + (2880 - bytes % 2880) % 2880, '\0');
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(header + data);
}

// Joins columns 1 and 2 of each top-level log row as "level|text", for example "Info|Normalise:
// finished, ...". The rows keep the order of the tree, and the tests read the last one as the
// newest line.
QStringList LogLines(const TMainForm& main) {
  QStringList lines;
  const QTreeWidget* tree = main.LogPanel()->Lines();
  for (int i = 0; i < tree->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = tree->topLevelItem(i);
    lines << item->text(1) + QLatin1Char('|') + item->text(2);
  }
  return lines;
}

}  // namespace

// Qt Test calls each private slot as a test of its own, with init() before and cleanup() after it.
// A slot whose name ends in _data only fills the table for the test of the same name, which then
// runs once per row. The tests work through the real windows held by the fixture: they write
// frames into its work folder, open the windows, press buttons or keys, and then read labels, the
// log and the message boxes.
class WorkspaceTest : public QObject {
  Q_OBJECT

 private:
  // Shared by all the tests, so a test must write its files and any settings it depends on before
  // it calls OpenWindows().
  TWindowFixture fixture_;

  TMainForm& Main() { return fixture_.Main(); }
  // With no name this is the work folder itself, which is also where most tests put their frames.
  QString Work(const QString& name = {}) const { return fixture_.Work(name); }

  // Selects by the item's stored data rather than by its visible text, so rewording the entries
  // does not break the tests. A value that is not in the box gives index -1, which leaves no entry
  // chosen.
  void ChooseAlign(const QString& value) {
    Main().AlignBox()->setCurrentIndex(Main().AlignBox()->findData(value));
  }

  RunOutcome RunFrom(QPushButton* button) { return fixture_.RunFrom(button, kRunTimeoutMs); }

 private slots:
  void initTestCase() {
    fixture_.InitTestCase();
    // The program's own routing: messages become log lines and boxes.
    InstallMessageBoxHandler();
  }
  // When this check fails, Qt Test does not run the test function that would follow.
  void init() { QVERIFY(fixture_.Init(false)); }
  void cleanup() {
    // The boxes go before the fixture is taken down. One left open would be counted by
    // VisibleMessageBoxes() in the next test, and several tests expect exactly one.
    CloseMessageBoxes();
    fixture_.Cleanup();
  }

  void theFrameLineNamesTheSampleTypeInWords_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("line");
    // Plain 16-bit FITS samples are signed, so the line has to say so, while the 16-bit TIFF row
    // expects no such word.
    QTest::newRow("FITS 16-bit") << "a.fits"
                                 << "a.fits: 6 x 4, 16-bit signed, 1 channel";
    QTest::newRow("FITS 8-bit") << "b.fits"
                                << "b.fits: 6 x 4, 8-bit, 1 channel";
    QTest::newRow("FITS float") << "c.fits"
                                << "c.fits: 6 x 4, 32-bit float, 1 channel";
    QTest::newRow("PNG grey") << "d.png"
                              << "d.png: 6 x 4, 8-bit, 1 channel";
    QTest::newRow("TIFF RGB") << "e.tif"
                              << "e.tif: 6 x 4, 16-bit, 3 channels";
  }
  void theFrameLineNamesTheSampleTypeInWords() {
    QFETCH(QString, file);
    QFETCH(QString, line);
    // All five files are written for every row, so the list holds the others too and the row's own
    // file has to be found by its exact name.
    WriteFits(Work("a.fits"), 6, 4, 16);
    WriteFits(Work("b.fits"), 6, 4, 8);
    WriteFits(Work("c.fits"), 6, 4, -32);
    QImage grey(6, 4, QImage::Format_Grayscale8);
    grey.fill(7);
    QVERIFY(grey.save(Work("d.png")));
    WriteFrame(Work("e.tif"), 6, 4, [](int, int) { return Rgb16{1, 2, 3}; });
    framestack::ScopedMessageCapture quiet;
    fixture_.OpenWindows();
    Main().Refresh();
    // The count is checked before found.front() is used, because front() on an empty list is not
    // allowed.
    const auto found = Main().FileListBox1()->findItems(file, Qt::MatchExactly);
    QCOMPARE(found.size(), 1);
    Main().FileListBox1()->setCurrentItem(found.front());
    // The check is repeated while events are processed, so the line may appear some time after the
    // selection changes.
    QTRY_COMPARE(Main().FrameInfoLabel()->text(), line);
  }

  void framesThatFailToAlignAreLogLinesAndOneBox() {
    // Five of the ten frames are blank. Frames 0, 2, 5, 8 and 9 still have stars, so the run can
    // finish as Done while five others are reported.
    const QList<int> blank = {1, 3, 4, 6, 7};
    WriteStarSeries(Work(), 10, blank);
    fixture_.OpenWindows();
    ChooseAlign(QStringLiteral("stars"));
    Main().FileListBox1()->selectAll();
    // Boxes are counted from inside the run's own signals. A count taken afterwards could not tell
    // a box shown in mid-run from the single one expected at the end.
    int boxesDuringRun = 0;
    connect(&Main(), &TMainForm::ProgressReported, this,
            [&](int) { boxesDuringRun += int(VisibleMessageBoxes().size()); });
    connect(&Main(), &TMainForm::AlignmentReported, this,
            [&](int, int) { boxesDuringRun += int(VisibleMessageBoxes().size()); });
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Done);
    QCOMPARE(boxesDuringRun, 0);
    const QStringList lines = LogLines(Main());
    const QStringList leftOut = lines.filter(QStringLiteral("; left out"));
    QCOMPARE(leftOut.size(), blank.size());
    for (int frame : blank) {
      const QString name = QStringLiteral("frame%1.tif").arg(frame, 2, 10, QChar('0'));
      // The total alone would also be right if one frame were reported twice and another not at
      // all, so each name is checked for exactly one line.
      QCOMPARE(leftOut.filter(name).size(), 1);
    }
    QVERIFY(!Main().LogPanel()->isHidden());
    QTRY_COMPARE(VisibleMessageBoxes().size(), 1);
    const QString box = VisibleMessageBoxes().front()->text();
    // The section from field 1 on drops the level before the first '|' and keeps the message,
    // which must open the box.
    QVERIFY2(box.startsWith(leftOut.front().section(QLatin1Char('|'), 1)), qPrintable(box));
    QVERIFY2(box.contains(QStringLiteral("more messages of this run are in the log")),
             qPrintable(box));
    // The run's end is a line too, with what it wrote.
    QVERIFY2(lines.back().startsWith(QStringLiteral("Info|Average: finished, saved as ")),
             qPrintable(lines.back()));
  }

  void aRunWithOneMessageShowsThatMessageAlone() {
    WriteStarSeries(Work(), 3);
    fixture_.OpenWindows();
    // One selected frame out of three is too few to combine, so the run is refused. Two lines are
    // logged, the warning and "not started", yet the box must hold the warning alone, without the
    // sentence about more messages.
    SelectRows(*Main().FileListBox1(), {0});
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Refused);
    QTRY_COMPARE(VisibleMessageBoxes().size(), 1);
    QCOMPARE(VisibleMessageBoxes().front()->text(),
             QStringLiteral("Oznacte prosim alespon dva soubory."));
    const QStringList lines = LogLines(Main());
    QVERIFY(lines.contains(QStringLiteral("Warning|Oznacte prosim alespon dva soubory.")));
    QCOMPARE(lines.back(), QStringLiteral("Error|Average: not started."));
  }

  // Within a run, a message about a frame that has already been reported is dropped. f_11 is
  // reported first, so said[1] and said[3] go; said[2] is the first about f_1, so said[4] goes,
  // although it gives the full path. said[5] names no frame and said[6] is the first about f_2, so
  // both stay. The names f_1 and f_11 share a beginning to show that whole file names are
  // compared.
  void followUpsAboutAFrameAlreadyReportedAreLeftOut() {
    TMessageLog& log = TMessageLog::Instance();
    // The log is a single instance that may already hold entries, so the test compares the growth
    // and not the total.
    const qsizetype before = log.Entries().size();
    log.BeginRun({QStringLiteral("/data/f_1.fits"), QStringLiteral("/data/f_11.fits"),
                  QStringLiteral("/data/f_2.fits")});
    const QString said[] = {
        QStringLiteral("FITS file f_11.fits has incorrect file size!"),
        QStringLiteral("FITS file f_11.fits has unsupported pixel format!"),
        QStringLiteral("FITS file f_1.fits is not a correct image file!"),
        QStringLiteral("FITS file f_11.fits is not a correct image file!"),
        QStringLiteral("Snimek /data/f_1.fits nelze nacist."),
        QStringLiteral("Not every frame could be aligned; nothing combined."),
        QStringLiteral("Soubor f_2.fits nebyl nalezen."),
    };
    for (const QString& text : said) log.Receive(text);
    const QStringList kept = log.EndRun();
    QCOMPARE(kept, (QStringList{said[0], said[2], said[5], said[6]}));
    // Growth by four out of seven shows that the dropped messages are missing from the log itself,
    // not just from the list EndRun() returns.
    QCOMPARE(log.Entries().size() - before, qsizetype(4));
    QTRY_COMPARE(VisibleMessageBoxes().size(), 1);
    QVERIFY(VisibleMessageBoxes().front()->text().startsWith(said[0]));
  }

  void progressOfAnAligningRunNeverGoesBack() {
    WriteStarSeries(Work(), 6);
    fixture_.OpenWindows();
    ChooseAlign(QStringLiteral("stars"));
    Main().FileListBox1()->selectAll();
    QList<int> shown;
    // Reads the gauge at each report of either phase, so the step from aligning to combining is
    // part of the recorded sequence.
    const auto record = [&] { shown << fixture_.Forms().ProgressForm->Gauge()->value(); };
    connect(&Main(), &TMainForm::AlignmentReported, this, record);
    connect(&Main(), &TMainForm::ProgressReported, this, record);
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Done);
    // With fewer than two readings the loop below would compare nothing and pass.
    QVERIFY(shown.size() >= 2);
    for (int i = 1; i < shown.size(); ++i)
      QVERIFY2(shown[i] >= shown[i - 1],
               qPrintable(QStringLiteral("%1 after %2").arg(shown[i]).arg(shown[i - 1])));
    // The alignment is a share of the gauge, not all of it.
    QVERIFY(shown.first() < 100);
    QCOMPARE(shown.back(), 100);
  }

  void theEstimateFollowsTheCurrentPhasesRate() {
    TProgressForm progress;
    qint64 now = 0;
    // The form takes its time from a counter in milliseconds that the test moves by hand, so the
    // estimates do not depend on the speed of the machine. It is set before BeginRun() so that the
    // whole run is measured on it.
    progress.SetClock([&now] { return now; });
    progress.BeginRun(QStringLiteral("Average"), 10, true);
    // A negative value means there is no estimate yet, as nothing has been done.
    QVERIFY(progress.SecondsLeft() < 0);
    // Fast alignment: 10 frames in 1 s, then a slow combine: 100 strips in 20 s.
    for (int done = 1; done <= 10; ++done) {
      now += 100;
      progress.SetAlignment(done, 10);
    }
    QVERIFY(progress.Gauge()->value() < 100);
    const int afterAlignment = progress.Gauge()->value();
    progress.SetStrips(100);
    // The loop stops at strip 99: at 100 the real time left is 0, and a range from half to double
    // of it would have no width.
    for (int strip = 1; strip < 100; ++strip) {
      now += 200;
      progress.SetProgress(strip);
      QVERIFY(progress.Gauge()->value() >= afterAlignment);
      // The 0.2 s per strip must match the 200 ms step above. After strip 1 the real rest is 99 *
      // 0.2 = 19.8 s, so 9.9 to 39.6 s is accepted. The alignment's 100 ms steps are not the rate
      // to go by here.
      const double real = (100 - strip) * 0.2;
      const double estimate = progress.SecondsLeft();
      QVERIFY2(
          estimate >= real / 2 && estimate <= real * 2,
          qPrintable(QStringLiteral("strip %1: %2 s for %3 s").arg(strip).arg(estimate).arg(real)));
    }
  }

  void cancelSaysItIsCancelling() {
    TProgressForm progress;
    progress.BeginRun(QStringLiteral("Average"), 10, true);
    progress.SetAlignment(3, 10);
    QVERIFY(!progress.InfoLabel()->text().contains(QStringLiteral("cancelling")));
    progress.CancelButton()->click();
    QVERIFY2(progress.InfoLabel()->text().endsWith(QStringLiteral(", cancelling\u2026")),
             qPrintable(progress.InfoLabel()->text()));
    // A further report rewrites the line, and the cancelling note must survive that, since work
    // already under way can still report after the click.
    progress.SetAlignment(4, 10);
    QVERIFY(progress.InfoLabel()->text().endsWith(QStringLiteral(", cancelling\u2026")));
    progress.EndRun();
    // Takes back the request made by the click, so the gate is not left asking for a cancel.
    progress.Gate()->ClearCancel();
  }

  void aNewRunClearsTheResultWindowOfTheLastOne() {
    WriteStarSeries(Work(), 8);
    fixture_.OpenWindows();
    Main().FileListBox1()->selectAll();
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Done);
    TImageForm& result = *fixture_.Forms().ImageForm;
    QVERIFY(result.windowTitle().endsWith(QStringLiteral("saved")));
    QVERIFY(result.StatusLabel()->text().startsWith(QStringLiteral("Saved as ")));
    // The first run's boxes are closed so that none of them is open during the second run.
    CloseMessageBoxes();
    ChooseAlign(QStringLiteral("stars"));
    // The result is gathered in a flag because a QVERIFY inside the lambda would only leave the
    // lambda and not the test.
    bool stale = false;
    connect(&Main(), &TMainForm::AlignmentReported, this, [&](int, int) {
      stale = stale || result.windowTitle() != QStringLiteral("Result") ||
              !result.StatusLabel()->text().isEmpty() || result.OpenFolderButton()->isEnabled();
      // Cancelling from the first alignment report stops the run early, usually before there is a
      // result to show, which is when leftovers of the first run would be seen.
      Main().Gate()->RequestCancel();
    });
    QCOMPARE(RunFrom(Main().SigmaClippingButton()), RunOutcome::Cancelled);
    QVERIFY(!stale);
    QVERIFY(!result.OpenFolderButton()->isEnabled());
    // The cancel may land after the alignment, once the result has begun to show.
    if (result.windowTitle() == QStringLiteral("Sigma Clipping \u2014 cancelled")) {
      QCOMPARE(result.StatusLabel()->text(), QStringLiteral("Cancelled: nothing was saved."));
    } else {
      QCOMPARE(result.windowTitle(), QStringLiteral("Result"));
      QVERIFY(result.StatusLabel()->text().isEmpty());
      // Nothing of the earlier picture stays.
      const QImage& picture = result.Image()->Picture();
      QCOMPARE(picture.pixelColor(picture.width() / 2, picture.height() / 2), QColor(Qt::black));
    }
    QVERIFY2(LogLines(Main()).back().startsWith(QStringLiteral("Info|Sigma Clipping: cancelled")),
             qPrintable(LogLines(Main()).back()));
  }

  void normaliseSaysItFinished() {
    WriteStarSeries(Work(), 3);
    fixture_.OpenWindows();
    Main().FileListBox1()->selectAll();
    QCOMPARE(RunFrom(Main().NormaliseButton()), RunOutcome::Done);
    const QString last = LogLines(Main()).back();
    QVERIFY2(last.startsWith(QStringLiteral("Info|Normalise: finished, 3 frames written into ")),
             qPrintable(last));
    QVERIFY(!Main().LogPanel()->isHidden());
  }

  void savedAsNamesEveryFileWritten() {
    WriteStarSeries(Work(), 3);
    // The setting is stored before the windows open, so they start with it. The temporary
    // QSettings is destroyed at the end of the statement, which writes the value out.
    QSettings(QStringLiteral("framestack"), QStringLiteral("framestack"))
        .setValue(QStringLiteral("LinearFits"), true);
    fixture_.OpenWindows();
    Main().FileListBox1()->selectAll();
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Done);
    const QString status = fixture_.Forms().ImageForm->StatusLabel()->text();
    QVERIFY2(status.contains(QStringLiteral("AverageResult.tif")) &&
                 status.contains(QStringLiteral("AverageResult.fits")),
             qPrintable(status));
  }

  // Each row gives the outer frame, the client area inside it and the expected place. The title
  // height is the distance between their tops: in the first row 6 - (-14) = 20, and the frame
  // moves from y = -14 to 0. Where both rectangles are equal no title height is known, and y = 24
  // leaves room for one above the client area.
  void theResultWindowsTitleBarStaysOnTheScreen_data() {
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("client");
    QTest::addColumn<QPoint>("place");
    const QRect screen(0, 0, 1920, 1080);
    Q_UNUSED(screen);
    // A kept frame 20 px above the screen's top (title 20 px, client at y = 6).
    QTest::newRow("kept above the top")
        << QRect(46, -14, 1270, 727) << QRect(46, 6, 1270, 707) << QPoint(46, 0);
    // Not yet shown: the frame is not known, the title is taken at 24 px.
    QTest::newRow("designed, not shown")
        << QRect(46, 6, 1270, 707) << QRect(46, 6, 1270, 707) << QPoint(46, 24);
    // Only x is out of range here, so it moves from -30 to 0 while y stays at 100.
    QTest::newRow("left of the screen")
        << QRect(-30, 100, 600, 420) << QRect(-30, 120, 600, 400) << QPoint(0, 100);
    QTest::newRow("on the screen")
        << QRect(100, 100, 600, 420) << QRect(100, 120, 600, 400) << QPoint(100, 100);
  }
  void theResultWindowsTitleBarStaysOnTheScreen() {
    QFETCH(QRect, frame);
    QFETCH(QRect, client);
    QFETCH(QPoint, place);
    QCOMPARE(FramePlaceOnScreen(frame, client, QRect(0, 0, 1920, 1080)), place);
  }

  void enterOrTheOperationsKeyStartsIt_data() {
    QTest::addColumn<bool>("enter");
    QTest::newRow("Enter on the focused button") << true;
    QTest::newRow("Ctrl+2") << false;
  }
  void enterOrTheOperationsKeyStartsIt() {
    QFETCH(bool, enter);
    WriteStarSeries(Work(), 2);
    fixture_.OpenWindows();
    Main().show();
    QVERIFY(QTest::qWaitForWindowExposed(&Main()));
    // Qt delivers focus and shortcuts to the active window, so it is shown, exposed and activated
    // before any key is sent.
    Main().activateWindow();
    Main().FileListBox1()->selectAll();
    // The spy is set up before the key press, so even a very quick run cannot finish unnoticed.
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    if (enter) {
      Main().MedianButton()->setFocus();
      QTest::keyClick(Main().MedianButton(), Qt::Key_Return);
    } else {
      // The key goes to the main window and not to a button, so only the shortcut can start the
      // operation.
      QTest::keyClick(&Main(), Qt::Key_2, Qt::ControlModifier);
    }
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Done);
    QVERIFY(QFileInfo::exists(Work("results/MedianResult.tif")));
  }

  void theFileFilterIsKept() {
    fixture_.OpenWindows();
    QCOMPARE(Main().FileFilterBox()->currentIndex(), 1);  // all files, as designed
    Main().FileFilterBox()->setCurrentIndex(0);
    // Closing and opening again means the choice has to come from what was stored.
    fixture_.CloseWindows();
    fixture_.OpenWindows();
    QCOMPARE(Main().FileFilterBox()->currentIndex(), 0);
  }

  void aFolderDeletedWhileShownGivesWayToTheOneAbove() {
    QVERIFY(QDir(Work()).mkpath(QStringLiteral("night/lights")));
    fixture_.OpenWindows();
    Main().ChangeFolder(Work("night/lights"));
    // Removing "night" takes "lights" with it, so the folder shown and its parent are both gone.
    // Refresh() has to climb two levels to reach the work folder.
    QVERIFY(QDir(Work("night")).removeRecursively());
    Main().Refresh();
    // The label is found by its object name, so that name has to stay as it is for the test to
    // work.
    const QLabel* shown = Main().findChild<QLabel*>(QStringLiteral("CurrentFolderLabel"));
    QCOMPARE(shown->text(), QDir::toNativeSeparators(QDir(Work()).canonicalPath()));
    QCOMPARE(Main().DirectoryListBox1()->item(0)->text(), QStringLiteral(".."));
  }

  void aBandLowAboveHighIsMarkedAsItIsTyped() {
    fixture_.OpenWindows();
    TResultOptions& options = *Main().ResultOptions();
    options.BrightnessBox()->setCurrentIndex(TResultOptions::Custom);
    options.LowEdit()->setValue(100);
    options.HighEdit()->setValue(2000);
    QVERIFY(!options.LowEdit()->property("invalid").toBool());
    // Now 2500 is above 2000, and both fields are marked, since either one could be corrected.
    // Raising the high value to 3000 must then clear the mark on the low field too, although that
    // field was not touched.
    options.LowEdit()->setValue(2500);
    QVERIFY(options.LowEdit()->property("invalid").toBool());
    QVERIFY(options.HighEdit()->property("invalid").toBool());
    QVERIFY(!options.HighEdit()->toolTip().isEmpty());
    options.HighEdit()->setValue(3000);
    QVERIFY(!options.LowEdit()->property("invalid").toBool());
  }

  void theWindowGivesBackTheWidthTheBrightnessValuesTook() {
    fixture_.OpenWindows();
    QCOMPARE(Main().width(), 571);
    QComboBox& brightness = *Main().ResultOptions()->BrightnessBox();
    brightness.setCurrentIndex(TResultOptions::Custom);
    QTRY_VERIFY(Main().width() >= Main().minimumSizeHint().width());
    // This width is kept to compare with the second widening: going to Custom and back must not
    // make the window grow a little each time.
    const int widened = Main().width();
    brightness.setCurrentIndex(TResultOptions::Documented);
    QTRY_COMPARE(Main().width(), 571);
    brightness.setCurrentIndex(TResultOptions::Custom);
    QTRY_COMPARE(Main().width(), widened);
  }

  void atTheSmallestSizeTheFrameLineStaysAboveTheButtons() {
    WriteFrame(Work("a.tif"), 8, 6, [](int, int) { return Rgb16{1, 2, 3}; });
    framestack::ScopedMessageCapture quiet;
    fixture_.OpenWindows();
    Main().show();
    QVERIFY(QTest::qWaitForWindowExposed(&Main()));
    Main().FileListBox1()->setCurrentRow(0);
    // The text has to be there before the window shrinks, because the height the line needs
    // depends on how its text wraps.
    QTRY_VERIFY(Main().FrameInfoLabel()->text().contains(QStringLiteral("8 x 6")));
    Main().resize(Main().minimumSizeHint());
    QTRY_COMPARE(Main().size(), Main().minimumSizeHint());
    const QLabel& line = *Main().FrameInfoLabel();
    // This is the height the wrapped text needs at the label's present width. A smaller label
    // would cut off its last row.
    const int needed = line.heightForWidth(line.width());
    QVERIFY2(line.height() >= needed,
             qPrintable(QStringLiteral("%1 < %2").arg(line.height()).arg(needed)));
    QVERIFY(line.geometry().bottom() < Main().AverageButton()->geometry().top());
  }

  void aLongNameIsCutWithAnEllipsis() {
    const QString name = QStringLiteral("m31_lights_2025-10-03_exposure_0300s_frame_0001.tif");
    WriteFrame(Work(name), 8, 6, [](int, int) { return Rgb16{1, 2, 3}; });
    framestack::ScopedMessageCapture quiet;
    fixture_.OpenWindows();
    Main().FileListBox1()->setCurrentRow(0);
    // The size must still be readable, so it is the name that gives way. The full name stays
    // available in the tool tip.
    QTRY_VERIFY(Main().FrameInfoLabel()->text().contains(QStringLiteral("8 x 6")));
    const QString line = Main().FrameInfoLabel()->text();
    QVERIFY2(line.contains(QChar(0x2026)), qPrintable(line));
    QVERIFY(Main().FrameInfoLabel()->toolTip().startsWith(name));
  }

  void aDoubleClickOpensTheFrameInTheResultWindow() {
    WriteStarSeries(Work(), 2);
    framestack::ScopedMessageCapture quiet;
    fixture_.OpenWindows();
    Main().show();
    QVERIFY(QTest::qWaitForWindowExposed(&Main()));
    QSignalSpy opened(&Main(), &TMainForm::FrameOpened);
    QListWidget& list = *Main().FileListBox1();
    // Rows count from 0, so item 1 is frame01.tif, the second frame.
    const QPoint at = list.visualItemRect(list.item(1)).center();
    // A click first, as a person's double click follows one.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTRY_COMPARE(opened.count(), 1);
    TImageForm& result = *fixture_.Forms().ImageForm;
    QVERIFY(result.isVisible());
    QCOMPARE(result.windowTitle(), QStringLiteral("frame01.tif"));
    QCOMPARE(result.Image()->Picture().size(), QSize(kW, kH));
    QVERIFY(result.StatusLabel()->text().startsWith(QStringLiteral("frame01.tif: 200 x 150")));
    QVERIFY(!result.OpenFolderButton()->isEnabled());
  }

  void droppedFramesShowTheirFolderSelected() {
    QVERIFY(QDir(Work()).mkpath(QStringLiteral("night")));
    WriteStarSeries(Work("night"), 4);
    fixture_.OpenWindows();
    QVERIFY(Main().acceptDrops());
    // The paths are handed over directly, without a simulated drag. Two of the four frames are
    // given, so selecting the whole folder would fail the check below.
    Main().ShowDropped({Work("night/frame01.tif"), Work("night/frame03.tif")});
    QCOMPARE(QDir::current().canonicalPath(), QDir(Work("night")).canonicalPath());
    QCOMPARE(Main().SelectedFileNames(), (std::vector<std::string>{"frame01.tif", "frame03.tif"}));
    // A dropped folder is shown.
    Main().ShowDropped({Work()});
    QCOMPARE(QDir::current().canonicalPath(), QDir(Work()).canonicalPath());
  }

  void theResultWindowTakesTheKeysWhenShown() {
    fixture_.OpenWindows();
    Main().show();
    QVERIFY(QTest::qWaitForWindowExposed(&Main()));
    fixture_.Forms().ImageForm->ShowForRun(40, 30, QStringLiteral("Average"));
    // The window system activates a window in its own time, so the check is repeated instead of
    // made once.
    QTRY_VERIFY(fixture_.Forms().ImageForm->isActiveWindow());
  }

  // The path field goes where a typed path leads and lists the folders visited, newest first,
  // across sessions; a path that leads nowhere is a log line and the field shows the folder.
  void thePathFieldGoesToTypedFoldersAndListsRecentOnes() {
    QVERIFY(QDir(Work()).mkpath("a/b") && QDir(Work()).mkpath("c"));
    WriteFrame(Work("c/x.tif"), 4, 4, [](int, int) { return Rgb16{1, 2, 3}; });
    fixture_.OpenWindows();
    QComboBox& path = *Main().PathBox();
    QCOMPARE(path.currentText(), QDir::toNativeSeparators(Work()));
    path.setEditText(QDir::toNativeSeparators(Work("a/b")));
    QTest::keyClick(path.lineEdit(), Qt::Key_Return);
    QCOMPARE(QDir::currentPath(), QDir(Work("a/b")).absolutePath());
    // Relative to the folder shown, as a shell would take it.
    path.setEditText(QStringLiteral("../../c"));
    QTest::keyClick(path.lineEdit(), Qt::Key_Return);
    QCOMPARE(QDir::currentPath(), QDir(Work("c")).absolutePath());
    QCOMPARE(path.currentText(), QDir::toNativeSeparators(Work("c")));
    // Only the first two entries are compared, so folders visited earlier may follow them.
    QCOMPARE(Main().RecentFolders().mid(0, 2), (QStringList{Work("c"), Work("a/b")}));

    // Counted just before the bad path is typed, so that exactly one new line can be tied to it.
    const int lines = Main().LogPanel()->Lines()->topLevelItemCount();
    path.setEditText(QStringLiteral("no such folder"));
    QTest::keyClick(path.lineEdit(), Qt::Key_Return);
    QCOMPARE(QDir::currentPath(), QDir(Work("c")).absolutePath());
    QCOMPARE(path.currentText(), QDir::toNativeSeparators(Work("c")));
    QCOMPARE(Main().LogPanel()->Lines()->topLevelItemCount(), lines + 1);

    // A frame's path shows its folder with the frame selected.
    path.setEditText(QDir::toNativeSeparators(Work("c/x.tif")));
    QTest::keyClick(path.lineEdit(), Qt::Key_Return);
    QCOMPARE(Main().SelectedFileNames(), (std::vector<std::string>{"x.tif"}));

    // The next session lists them; picking one goes there.
    fixture_.OpenWindows();
    // The box is fetched again because path refers to the one from the earlier session.
    QComboBox& again = *Main().PathBox();
    const int at = again.findData(Work("a/b"));
    QVERIFY(at >= 0);
    QCOMPARE(again.itemData(0).toString(), Work("c"));
    // Changing the index from code does not emit activated(), which Qt keeps for a choice by the
    // user, so the signal is sent by hand.
    emit again.activated(at);
    QCOMPARE(QDir::currentPath(), QDir(Work("a/b")).absolutePath());
  }
};

// Supplies main() with an application object and runs the slots. The .moc include after it is
// needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(WorkspaceTest)
#include "WorkspaceTest.moc"
