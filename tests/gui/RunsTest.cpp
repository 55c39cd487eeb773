// The five operations started from their buttons, over small series written to a temporary
// folder: messages, windows, gauge, cancel and the files they write.
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdlib>

#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "gui/app/Forms.h"
#include "gui/main/MainUnit.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/result/ImageUnit.h"

using framestack::Rgb16;
using framestack::RunOutcome;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// An upper bound in milliseconds, handed to the fixture's RunFrom() and to qWaitFor(). Waiting
// stops as soon as its condition holds, so a generous value lengthens failing runs and not passing
// ones.
constexpr int kRunTimeoutMs = 30000;

// Counts how often a window was shown, however briefly.
class ShowCounter : public QObject {
 public:
  // The counter only watches the window and does not own it. It sees nothing from before its
  // construction, so it has to be created before the button is pressed. Qt drops the filter by
  // itself when the counter is destroyed at the end of a test.
  explicit ShowCounter(QWidget* window) { window->installEventFilter(this); }
  // Stays above 0 even if the window has been hidden again, which isVisible() after the run could
  // not reveal.
  int Shows() const { return shows_; }

 protected:
  // Qt passes each event of the watched window through here first. Returning false lets the event
  // go on to the window, so counting does not change how it behaves; returning true would swallow
  // the event.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show) ++shows_;
    return false;
  }

 private:
  int shows_ = 0;
};

// A frame whose samples vary over the band the tone step keeps, so results are not flat.
Rgb16 Sample(int x, int y, int frame) {
  // The remainder lies in 0..5999, so v lies in 3000..8999. Red is v, green runs the other way
  // from 9000 down to 3001, and blue covers 4000 to 6999. For x = 5, y = 10, frame = 0 the sum is
  // 485 + 310 = 795, which gives red 3795, green 8205 and blue 1897 + 2500 = 4397. The three
  // channels therefore differ, and so do successive frames.
  const auto v = static_cast<std::uint16_t>(3000 + (x * 97 + y * 31 + frame * 211) % 6000);
  return {v, static_cast<std::uint16_t>(9000 - (v - 3000)),
          static_cast<std::uint16_t>(v / 2 + 2500)};
}

// Frames are numbered from 0 with two digits, frame00.tif, frame01.tif and so on, so their names
// sort in the order they were written. The folder must already exist, since nothing here creates
// it.
void WriteSeries(const QString& folder, int count, int width, int height) {
  for (int i = 0; i < count; ++i) {
    // The lambda takes i by value as the frame number, so each file gets its own shift of the
    // pattern: 211 steps for each frame, before the remainder is taken.
    WriteFrame(QDir(folder).filePath(QStringLiteral("frame%1.tif").arg(i, 2, 10, QChar('0'))),
               width, height, [i](int x, int y) { return Sample(x, y, i); });
  }
}

// The old selection is cleared first, so exactly the first count rows end up selected. The list
// must hold at least count rows, because item() returns null past the end and the result is used
// unchecked. Several rows can be selected together only while the list allows a multiple
// selection.
void SelectFirst(QListWidget& list, int count) {
  list.clearSelection();
  for (int i = 0; i < count; ++i) list.item(i)->setSelected(true);
}

}  // namespace

// Qt Test calls the private slots: initTestCase() once, then init() and cleanup() around each
// test, or around each row where a slot of the same name ending in _data supplies rows. The tests
// follow one pattern: write a series, open the windows, select rows, press a button, then check
// the outcome, the messages, the windows and the files.
class RunsTest : public QObject {
  Q_OBJECT

 private:
  // One fixture serves the whole class. What it holds is set up and cleaned up by the slots below,
  // so a test should not rely on windows or files of an earlier one.
  TWindowFixture fixture_;

  TMainForm& Main() { return fixture_.Main(); }

  // For tests that need just the outcome, or that act in the middle of a run through signals
  // connected beforehand. Tests that check something right after the click press the button
  // themselves and wait on a QSignalSpy.
  RunOutcome RunFrom(QPushButton* button) { return fixture_.RunFrom(button, kRunTimeoutMs); }

  // Without a name this is the folder the series is written to. With a relative name it is the
  // path below that folder, whether or not anything exists there.
  QString Work(const QString& name = {}) const { return fixture_.Work(name); }

 private slots:
  void initTestCase() { fixture_.InitTestCase(); }
  // A failing QVERIFY in init() makes Qt Test skip the test function, so no test body runs on a
  // fixture that could not be set up.
  void init() { QVERIFY(fixture_.Init()); }
  void cleanup() { fixture_.Cleanup(); }

  // Each row selects one frame fewer than its operation needs: 1 where two are required, 7 where
  // eight are. An off-by-one in either limit would let the run start and fail the row.
  void tooFewFramesShowTheMessageAndOpenNoWindow_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("message");
    QTest::newRow("average") << "AverageButton" << 1 << "Oznacte prosim alespon dva soubory.";
    QTest::newRow("median") << "MedianButton" << 1 << "Oznacte prosim alespon dva soubory.";
    QTest::newRow("sigma clipping")
        << "SigmaClippingButton" << 7 << "Oznacte prosim alespon osm souboru.";
    QTest::newRow("sigma median clipping")
        << "SigmaMedianClippingButton" << 7 << "Oznacte prosim alespon osm souboru.";
  }
  void tooFewFramesShowTheMessageAndOpenNoWindow() {
    QFETCH(QString, button);
    QFETCH(int, selected);
    QFETCH(QString, message);
    // Eight frames are on disk in each row, enough for any of the four operations. The refusal
    // must therefore come from the number selected and not from the number of files in the folder.
    WriteSeries(Work(), 8, 30, 30);
    fixture_.OpenWindows();
    // Counters are used because a window that opened and closed again during the attempt would
    // look the same as one never shown.
    ShowCounter progressShows(fixture_.Forms().ProgressForm.get());
    ShowCounter resultShows(fixture_.Forms().ImageForm.get());
    SelectFirst(*Main().FileListBox1(), selected);
    // Leaves a cancel request behind before the click. The check on CancelRequested() further down
    // shows that even a refused start clears it.
    Main().Gate()->RequestCancel();  // cleared anyway
    QCOMPARE(RunFrom(Main().findChild<QPushButton*>(button)), RunOutcome::Refused);
    // Comparing the whole vector checks the wording and also that the message came once, with no
    // other beside it.
    QCOMPARE(fixture_.Messages().Messages(), std::vector<std::string>{message.toStdString()});
    QVERIFY(!Main().Gate()->CancelRequested());
    QCOMPARE(progressShows.Shows(), 0);
    QCOMPARE(resultShows.Shows(), 0);
    // The output folder itself must be missing too: a refused operation leaves no empty folder
    // behind.
    QVERIFY(!QFileInfo::exists(Work("results")));
  }

  // Unlike the combining operations, Normalise opens the progress window before it looks at the
  // selection. So this test does not count how often that window was shown; it checks that it is
  // hidden again once the operation has been refused.
  void normaliseWithOneFrameShowsTheMessageAndLeavesNoWindow() {
    WriteSeries(Work(), 2, 30, 30);
    fixture_.OpenWindows();
    ShowCounter resultShows(fixture_.Forms().ImageForm.get());
    SelectFirst(*Main().FileListBox1(), 1);
    QCOMPARE(RunFrom(Main().NormaliseButton()), RunOutcome::Refused);
    QCOMPARE(fixture_.Messages().Messages(),
             std::vector<std::string>{"Oznacte prosim alespon dva soubory."});
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
    QCOMPARE(resultShows.Shows(), 0);
    QVERIFY(!QFileInfo::exists(Work("normalised")));
  }

  // Median with 2 frames and sigma clipping with 8 sit exactly at their lower limits. An empty
  // setting keeps the default folder. ABSOLUTE is a marker that the test replaces with the path of
  // a temporary folder, which does not exist yet when the rows are built.
  void combineWritesTheResultAndShowsItStripByStrip_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("frames");
    QTest::addColumn<QString>("resultsSetting");
    QTest::addColumn<QString>("resultFile");
    QTest::newRow("average, default folder") << "AverageButton" << 3 << ""
                                             << "results/AverageResult.tif";
    QTest::newRow("median, nested relative folder") << "MedianButton" << 2 << "out/stacks"
                                                    << "out/stacks/MedianResult.tif";
    QTest::newRow("sigma clipping, absolute folder") << "SigmaClippingButton" << 8 << "ABSOLUTE"
                                                     << "SigmaClippingResult.tif";
    QTest::newRow("sigma median clipping") << "SigmaMedianClippingButton" << 9 << ""
                                           << "results/SigmaMedianClippingResult.tif";
  }
  void combineWritesTheResultAndShowsItStripByStrip() {
    QFETCH(QString, button);
    QFETCH(int, frames);
    QFETCH(QString, resultsSetting);
    QFETCH(QString, resultFile);
    constexpr int W = 50, H = 60;
    WriteSeries(Work(), frames, W, H);
    // Declared outside the branch that uses it, because QTemporaryDir deletes its folder when
    // destroyed and the result is read near the end of the test.
    QTemporaryDir elsewhere;
    fixture_.OpenWindows();
    if (resultsSetting == "ABSOLUTE") {
      Main().SetResultsFolder(elsewhere.path());
      // Makes the expected path absolute here, so that the absoluteFilePath() call after the
      // branches leaves it unchanged.
      resultFile = QDir(elsewhere.path()).filePath(resultFile);
    } else if (!resultsSetting.isEmpty()) {
      Main().SetResultsFolder(resultsSetting);
    }
    // A relative expectation is taken from the working folder: out/stacks/MedianResult.tif becomes
    // that path below Work(). An absolute one passes through as it is.
    resultFile = QDir(Work()).absoluteFilePath(resultFile);
    SelectFirst(*Main().FileListBox1(), frames);

    // The spy must exist before the click, or an early signal could be missed. click() comes back
    // while the run is still going, which is what makes the checks on the disabled buttons
    // possible.
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    Main().findChild<QPushButton*>(button)->click();
    // A second operation would share the running one's state.
    QVERIFY(!Main().AverageButton()->isEnabled());
    QVERIFY(!Main().NormaliseButton()->isEnabled());
    // Runs the event loop while waiting. Without it the strips and the end of the run would not be
    // delivered to the windows.
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    // The first front() picks the first emission, the second its first argument, which is the
    // outcome wrapped in a QVariant.
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Done);
    QCOMPARE(fixture_.Messages().Messages(), std::vector<std::string>{});

    QVERIFY(QFileInfo::exists(resultFile));
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
    QVERIFY(fixture_.Forms().ImageForm->isVisible());
    // The window names the method and says where the result went.
    const QString method = Main().findChild<QPushButton*>(button)->text();
    QCOMPARE(fixture_.Forms().ImageForm->windowTitle(), method + QStringLiteral(" \u2014 saved"));
    QVERIFY2(fixture_.Forms().ImageForm->StatusLabel()->text().endsWith(
                 QDir::toNativeSeparators(QFileInfo(resultFile).absoluteFilePath())),
             qPrintable(fixture_.Forms().ImageForm->StatusLabel()->text()));
    QVERIFY(fixture_.Forms().ImageForm->OpenFolderButton()->isEnabled());
    QVERIFY(Main().AverageButton()->isEnabled());
    // The selection must survive the run, so that another method can be started on the same
    // frames.
    QCOMPARE(Main().SelectedFileNames().size(), std::size_t(frames));

    // The window shows the high byte of every stored sample (0x12AB as 0x12).
    const QImage& picture = fixture_.Forms().ImageForm->Image()->Picture();
    // Picture() keeps the size of the result in pixels even though the window is showing it
    // fitted, so its pixels can be compared one by one with the file.
    QCOMPARE(picture.size(), QSize(W, H));
    QVERIFY(fixture_.Forms().ImageForm->Fitted());
    const std::vector<Rgb16> stored = ReadResultPixels(resultFile, W, H);
    QCOMPARE(stored.size(), std::size_t(W * H));
    int lowDiffersFromHigh = 0;
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        // The stored pixels are row by row, so pixel (3, 2) of a picture 50 wide is at 2 * 50 + 3
        // = 103.
        const Rgb16 s = stored[std::size_t(y) * W + x];
        const QRgb shown = picture.pixel(x, y);
        QCOMPARE(qRed(shown), s.R >> 8);
        QCOMPARE(qGreen(shown), s.G >> 8);
        QCOMPARE(qBlue(shown), s.B >> 8);
        // A sample whose two bytes are equal, such as 0x2323, would look right even if the low
        // byte were shown. Counting red samples with unequal bytes proves that the comparison
        // above can tell the two apart.
        if ((s.R >> 8) != (s.R & 0xFF)) ++lowDiffersFromHigh;
      }
    }
    QVERIFY(lowDiffersFromHigh > 0);
  }

  // The 300 rows are shown in ten strips, 30 rows each. A strip starting at row 30k has 30k / 300
  // of the rows above it, so the fourth one reports 90 / 300 = 30 %.
  void gaugeShowsTheShareOfRowsAboveEachStrip() {
    WriteSeries(Work(), 2, 20, 300);
    fixture_.OpenWindows();
    SelectFirst(*Main().FileListBox1(), 2);
    QSignalSpy reported(&Main(), &TMainForm::ProgressReported);
    // The lambda below fills these lists by reference, so no strip may be shown after this
    // function returns. RunFrom() comes back with the outcome, when the strips are done.
    QStringList captions;
    QStringList infos;
    connect(&Main(), &TMainForm::StripShown, this, [&] {
      captions << fixture_.Forms().ImageForm->windowTitle();
      infos << fixture_.Forms().ProgressForm->InfoLabel()->text();
    });
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Done);
    // While it grows, the result window shows how far the run is.
    QCOMPARE(captions.size(), 10);
    // At the first strip no rows lie above it, so the caption still reads 0 %.
    QCOMPARE(captions.front(), QStringLiteral("Average \u2014 0 %"));
    int lastPercent = 0;
    for (const QString& caption : captions) {
      QVERIFY2(caption.startsWith(QStringLiteral("Average \u2014 ")) && caption.endsWith(" %"),
               qPrintable(caption));
      // Split at spaces, "Average — 30 %" has the fields Average, the dash, 30 and the percent
      // sign, so field 2 is the number. A method name of two words would shift the fields.
      const int percent = caption.section(' ', 2, 2).toInt();
      QVERIFY(percent >= lastPercent);
      lastPercent = percent;
    }
    // toInt() returns 0 for text it cannot read, which would satisfy the never-falling check
    // above. Requiring a value above 0 at the end rules that out.
    QVERIFY(lastPercent > 0);
    for (const QString& info : infos) {
      QVERIFY2(info.startsWith(QStringLiteral("Average: 2 frames, 10 strips \u2014 elapsed ")),
               qPrintable(info));
    }
    QList<int> values;
    for (const QList<QVariant>& call : reported) values << call.front().toInt();
    // Twelve reports for ten strips: 0 to 90 come from the strips' starting rows, one further 0
    // and the closing 100 complete the list. Being an exact comparison, it changes with the strip
    // height or the number of reports.
    QCOMPARE(values, QList<int>({0, 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // The gauge keeps its last value after the window is hidden.
    QCOMPARE(fixture_.Forms().ProgressForm->Gauge()->value(), 100);
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
  }

  // Cancel is pressed from inside the handler for the first strip, which fixes the moment of
  // cancelling. That is why the number of strips can be checked as exactly 1 instead of depending
  // on timing.
  void cancelAfterTheFirstStripWritesNoFile() {
    WriteSeries(Work(), 2, 20, 300);
    fixture_.OpenWindows();
    SelectFirst(*Main().FileListBox1(), 2);
    int stripsShown = 0;
    connect(&Main(), &TMainForm::StripShown, this, [&](int firstRow, int) {
      if (stripsShown++ == 0 && firstRow == 0) {
        // Inside a lambda a failing QVERIFY returns from the lambda alone. Cancel would then not
        // be clicked, and the run would go on until the test function sees the wrong outcome.
        QVERIFY(fixture_.Forms().ProgressForm->isVisible());
        fixture_.Forms().ProgressForm->CancelButton()->click();
      }
    });
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Cancelled);
    QCOMPARE(stripsShown, 1);
    QCOMPARE(fixture_.Forms().ImageForm->windowTitle(), QStringLiteral("Average \u2014 cancelled"));
    QVERIFY(!fixture_.Forms().ImageForm->OpenFolderButton()->isEnabled());
    QVERIFY(!QFileInfo::exists(Work("results/AverageResult.tif")));
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
    QVERIFY(fixture_.Forms().ImageForm->isVisible());
    // The first strip stays on screen; the rest was never drawn.
    const QImage& picture = fixture_.Forms().ImageForm->Image()->Picture();
    // Row 10 belongs to the first strip, rows 0 to 29. Row 200 belongs to the seventh, rows 180 to
    // 209, and must still have the black the picture starts with.
    QVERIFY(picture.pixel(5, 10) != qRgb(0, 0, 0));
    QCOMPARE(picture.pixel(5, 200), qRgb(0, 0, 0));
  }

  // Pressing Cancel sets the shared flag even when nothing runs. The test first proves that the
  // flag is set, then that the start of the next operation clears it.
  void cancelWhileNoOperationRunsDoesNotCancelTheNext() {
    WriteSeries(Work(), 2, 20, 90);
    fixture_.OpenWindows();
    fixture_.Forms().ProgressForm->CancelButton()->click();
    QVERIFY(Main().Gate()->CancelRequested());
    SelectFirst(*Main().FileListBox1(), 2);
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Done);
    QVERIFY(QFileInfo::exists(Work("results/AverageResult.tif")));
  }

  void closedResultWindowReturnsSizedToTheNextResult() {
    // The two series differ in size and in shape, 2:1 and 3:2, so a picture or a fitted size kept
    // from the first run would be noticed after the second.
    QVERIFY(QDir(Work()).mkdir("small") && QDir(Work()).mkdir("large"));
    WriteSeries(Work("small"), 2, 60, 30);
    WriteSeries(Work("large"), 2, 90, 60);
    fixture_.OpenWindows();
    Main().ChangeFolder(Work("small"));
    SelectFirst(*Main().FileListBox1(), 2);
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Done);
    QCOMPARE(fixture_.Forms().ImageForm->Image()->Picture().size(), QSize(60, 30));
    // Closing hides the window without destroying it: the same object is used again for the second
    // result.
    fixture_.Forms().ImageForm->close();
    QVERIFY(!fixture_.Forms().ImageForm->isVisible());

    Main().ChangeFolder(Work("large"));
    SelectFirst(*Main().FileListBox1(), 2);
    QCOMPARE(RunFrom(Main().MedianButton()), RunOutcome::Done);
    QVERIFY(fixture_.Forms().ImageForm->isVisible());
    QCOMPARE(fixture_.Forms().ImageForm->Image()->Picture().size(), QSize(90, 60));
    // Fitted again: the new picture's shape, filling the window's width or height.
    const QSize shown = fixture_.Forms().ImageForm->Image()->size();
    // (each side rounded to whole pixels: within a pixel of the shape)
    QVERIFY2(std::abs(shown.width() * 60 - shown.height() * 90) <= 90,
             qPrintable(QStringLiteral("%1 x %2").arg(shown.width()).arg(shown.height())));
    // The default results folder is relative, so it follows the folder change and lies inside
    // "large".
    QVERIFY(QFileInfo::exists(Work("large/results/MedianResult.tif")));
  }

  void normaliseFromTheButtonWritesIntoTheNormalisedFolder_data() {
    QTest::addColumn<QString>("setting");
    QTest::newRow("default, relative") << "";
    QTest::newRow("absolute") << "ABSOLUTE";
  }
  void normaliseFromTheButtonWritesIntoTheNormalisedFolder() {
    QFETCH(QString, setting);
    WriteSeries(Work(), 3, 40, 40);
    QTemporaryDir elsewhere;
    fixture_.OpenWindows();
    QString folder = Work("normalised");
    if (setting == "ABSOLUTE") {
      // The "flat" folder is not created here. The run has to make it before it can write the
      // first frame.
      folder = QDir(elsewhere.path()).filePath("flat");
      Main().SetNormalisedFolder(folder);
    }
    ShowCounter resultShows(fixture_.Forms().ImageForm.get());
    SelectFirst(*Main().FileListBox1(), 3);
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    // The button is clicked directly and not through RunFrom(), so that the progress window can be
    // checked as soon as click() returns.
    Main().NormaliseButton()->click();
    QVERIFY(fixture_.Forms().ProgressForm->isVisible());  // before the selection is looked at
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Done);
    QCOMPARE(fixture_.Messages().Messages(), std::vector<std::string>{});
    // Normalised frames keep the names of their sources; the folder alone sets them apart.
    for (const char* name : {"frame00.tif", "frame01.tif", "frame02.tif"}) {
      QVERIFY2(QFileInfo::exists(QDir(folder).filePath(name)), name);
    }
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
    QCOMPARE(fixture_.Forms().ProgressForm->Gauge()->value(), 100);
    // Normalise yields a set of files and no single picture, so the result window must not appear
    // even briefly.
    QCOMPARE(resultShows.Shows(), 0);
  }

  // However a run ends, the next key goes to the file list: never to a folder setting, which
  // it would replace.
  void focusReturnsToTheFileListHoweverTheRunEnds_data() {
    // One row for each way of ending that the test can cause: two frames run through, two frames
    // cancelled at a strip, and one frame, which is too few to start.
    QTest::addColumn<int>("selected");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<RunOutcome>("outcome");
    QTest::newRow("done") << 2 << false << RunOutcome::Done;
    QTest::newRow("cancelled") << 2 << true << RunOutcome::Cancelled;
    QTest::newRow("refused") << 1 << false << RunOutcome::Refused;
  }
  void focusReturnsToTheFileListHoweverTheRunEnds() {
    QFETCH(int, selected);
    QFETCH(bool, cancel);
    QFETCH(RunOutcome, outcome);
    WriteSeries(Work(), 2, 20, 300);
    fixture_.OpenWindows();
    Main().show();
    Main().activateWindow();
    // Key presses and focus changes behave as they do for a user only in an active window, so the
    // test waits for activation before it goes on.
    QVERIFY(QTest::qWaitForWindowActive(&Main()));
    SelectFirst(*Main().FileListBox1(), selected);
    if (cancel) {
      connect(&Main(), &TMainForm::StripShown, this,
              [this] { fixture_.Forms().ProgressForm->CancelButton()->click(); });
    }
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    // Gives the button the focus explicitly, since not every platform style moves it on a click.
    // Disabling a focused widget makes Qt pass the focus on, which is the case under test.
    Main().AverageButton()->setFocus();
    QTest::mouseClick(Main().AverageButton(), Qt::LeftButton);
    // The clicked button went grey: its focus must not fall to the next text field.
    QVERIFY(!qobject_cast<QLineEdit*>(Main().focusWidget()));
    // The user clicks into a setting meanwhile; the end of the run takes focus back.
    Main().ResultsFolderEdit()->setFocus();
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    QCOMPARE(finished.front().front().value<RunOutcome>(), outcome);
    QCOMPARE(Main().focusWidget(), Main().FileListBox1());
    // Typed into the folder setting, these letters would change it. Typed into the file list they
    // can at most search for a name, so the setting keeps its default.
    QTest::keyClicks(Main().focusWidget(), QStringLiteral("zz"));
    QCOMPARE(Main().ResultsFolder(), QStringLiteral("results"));
  }

  // Closing Computing (or Esc in it) while a run goes on asks; the run is cancelled only on
  // yes, and the window stays as long as the run does.
  void closingComputingMidRunAsksWhetherToCancel_data() {
    // Both ways of closing are paired with both answers. The expected outcome depends on the
    // answer alone.
    QTest::addColumn<bool>("escape");
    QTest::addColumn<bool>("yes");
    QTest::addColumn<RunOutcome>("outcome");
    QTest::newRow("close, yes") << false << true << RunOutcome::Cancelled;
    QTest::newRow("close, no") << false << false << RunOutcome::Done;
    QTest::newRow("escape, yes") << true << true << RunOutcome::Cancelled;
    QTest::newRow("escape, no") << true << false << RunOutcome::Done;
  }
  void closingComputingMidRunAsksWhetherToCancel() {
    QFETCH(bool, escape);
    QFETCH(bool, yes);
    QFETCH(RunOutcome, outcome);
    WriteSeries(Work(), 2, 20, 300);
    fixture_.OpenWindows();
    SelectFirst(*Main().FileListBox1(), 2);
    int stripsShown = 0;
    bool stayed = false;
    bool asked = false;
    connect(&Main(), &TMainForm::StripShown, this, [&] {
      // Counts each strip but acts at the first one only, so the question is asked once and the
      // total can still be compared at the end.
      if (stripsShown++ != 0) return;
      TProgressForm& progress = *fixture_.Forms().ProgressForm;
      if (escape) {
        QTest::keyClick(&progress, Qt::Key_Escape);
      } else {
        progress.close();
      }
      // Read before the question is answered, because the window is hidden at the end of a run in
      // any case. close() has returned with the question still open, so asking does not block the
      // handler.
      stayed = progress.isVisible();
      QMessageBox* question = progress.CancelQuestion();
      asked = question && question->isVisible();
      // The null check matters when no question came up: the run then goes on to its end and the
      // failure is reported by the checks after it.
      if (question) question->button(yes ? QMessageBox::Yes : QMessageBox::No)->click();
    });
    QCOMPARE(RunFrom(Main().AverageButton()), outcome);
    QVERIFY(stayed);
    QVERIFY(asked);
    // After yes the first strip stays the only one; after no the run goes through its ten strips
    // and writes the file.
    QCOMPARE(stripsShown, yes ? 1 : 10);
    QCOMPARE(QFileInfo::exists(Work("results/AverageResult.tif")), !yes);
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
    QVERIFY(Main().AverageButton()->isEnabled());
  }

  // An output folder that cannot be made or written is refused before any strip is computed.
  void unwritableOutputFolderIsRefusedBeforeAnyStrip_data() {
    // FILE is a plain file that the test creates, so no folder can be made below it. /proc exists
    // as a folder, but files cannot be created in it, not even by the superuser. The rows thus
    // cover both a folder that cannot be made and one that cannot be written.
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("folder");
    QTest::newRow("average, a file in the way") << "AverageButton"
                                                << "FILE/results";
    QTest::newRow("average, a folder nobody may write") << "AverageButton"
                                                        << "/proc";
    QTest::newRow("normalise, a file in the way") << "NormaliseButton"
                                                  << "FILE/flat";
    QTest::newRow("normalise, a folder nobody may write") << "NormaliseButton"
                                                          << "/proc";
  }
  void unwritableOutputFolderIsRefusedBeforeAnyStrip() {
    QFETCH(QString, button);
    QFETCH(QString, folder);
    WriteSeries(Work(), 3, 20, 300);
    {
      // The inner block closes the file before the run starts. It has to lie in the working
      // folder, because the relative settings are resolved from there.
      QFile blocker(Work("FILE"));
      QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    fixture_.OpenWindows();
    if (button == "AverageButton") {
      Main().SetResultsFolder(folder);
    } else {
      Main().SetNormalisedFolder(folder);
    }
    ShowCounter resultShows(fixture_.Forms().ImageForm.get());
    SelectFirst(*Main().FileListBox1(), 3);
    int strips = 0;
    int percentAboveZero = 0;
    connect(&Main(), &TMainForm::StripShown, this, [&] { ++strips; });
    // Adds 1 for each report above 0. Reports of 0 are allowed, since a run may announce itself
    // before it finds the folder unusable.
    connect(&Main(), &TMainForm::ProgressReported, this, [&](int p) { percentAboveZero += p > 0; });
    const RunOutcome outcome = RunFrom(Main().findChild<QPushButton*>(button));
    // Either ending is accepted. What counts is that no strip was shown, no progress was made and
    // exactly one message appeared.
    QVERIFY(outcome == RunOutcome::Refused || outcome == RunOutcome::Failed);
    QCOMPARE(strips, 0);
    QCOMPARE(percentAboveZero, 0);
    QCOMPARE(resultShows.Shows(), 0);
    QCOMPARE(fixture_.Messages().Messages().size(), std::size_t(1));
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
    QCOMPARE(Main().focusWidget(), Main().FileListBox1());
  }

  // A second operation asked for while one runs does not start, so it must not take back
  // the Cancel pressed for the running one.
  void secondOperationDuringARunLeavesItsCancelStanding() {
    WriteSeries(Work(), 2, 20, 300);
    fixture_.OpenWindows();
    SelectFirst(*Main().FileListBox1(), 2);
    int stripsShown = 0;
    connect(&Main(), &TMainForm::StripShown, this, [&] {
      if (stripsShown++ != 0) return;
      fixture_.Forms().ProgressForm->CancelButton()->click();
      // The handlers are called directly because the buttons are disabled during a run and click()
      // on a disabled button does nothing. They come after Cancel on purpose: a handler that
      // cleared the flag would let the run go on past the first strip.
      Main().MedianButtonClick();
      Main().NormaliseButtonClick();
    });
    QCOMPARE(RunFrom(Main().AverageButton()), RunOutcome::Cancelled);
    QCOMPARE(stripsShown, 1);
    QVERIFY(!QFileInfo::exists(Work("results/MedianResult.tif")));
  }

  // Closing the main window while a run goes on asks first; yes cancels the run and ends the
  // program, and Computing, which asks before it closes mid-run, does not ask again.
  void closingTheMainWindowMidRunAsksThenEndsTheProgram() {
    // With 600 rows the run is twice as long as in the other cancel tests, which leaves it time to
    // be still going when the question is answered.
    WriteSeries(Work(), 2, 20, 600);
    fixture_.OpenWindows();
    Main().show();
    SelectFirst(*Main().FileListBox1(), 2);
    bool closed = false;
    connect(&Main(), &TMainForm::StripShown, this, [&] {
      if (closed) return;
      closed = true;
      QVERIFY(fixture_.Forms().ProgressForm->isVisible());
      // close() returns false: the window refuses to go while its question is open. The answer
      // decides later.
      QVERIFY(!Main().close());
      QVERIFY(Main().QuitQuestion());
      // The click on Yes is put off until the strip handler has returned, so the question is
      // answered from the event loop, as a user would. By then the question may be gone, hence the
      // check inside.
      QTimer::singleShot(0, &Main(), [&] {
        if (Main().QuitQuestion()) Main().QuitQuestion()->button(QMessageBox::Yes)->click();
      });
    });
    // Only a running event loop ends on its last window; the guard ends it otherwise.
    bool guardFired = false;
    // Queued so that the run starts inside exec(). Quitting has no effect on an event loop that is
    // not running yet.
    QTimer::singleShot(0, &Main(), [&] { Main().AverageButton()->click(); });
    QTimer::singleShot(10000, qApp, [&] {
      guardFired = true;
      QCoreApplication::quit();
    });
    QCoreApplication::exec();
    QVERIFY(closed);
    QVERIFY(!guardFired);
    // No question from the progress window means the user was asked once, by the main window.
    QVERIFY(!fixture_.Forms().ProgressForm->CancelQuestion());
    QVERIFY(!Main().isVisible());
    QVERIFY(!QFileInfo::exists(Work("results/AverageResult.tif")));
  }

  // The counterpart of the test before it: after No, the run goes on to Done and the main window
  // stays open.
  void closingTheMainWindowMidRunCanBeRefused() {
    WriteSeries(Work(), 2, 20, 60);
    fixture_.OpenWindows();
    Main().show();
    SelectFirst(*Main().FileListBox1(), 2);
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    // Clicked directly, because RunFrom() would return after the run had ended, too late to close
    // the window in the middle of it.
    Main().AverageButton()->click();
    // The run's end reaches the window only through its event loop: it is still going here.
    QVERIFY(Main().Running());
    QVERIFY(!Main().close());
    QVERIFY(Main().QuitQuestion());
    Main().QuitQuestion()->button(QMessageBox::No)->click();
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Done);
    QVERIFY(Main().isVisible());
  }
};

// Supplies main() with a QApplication, which the widgets need. The .moc file is included after it
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(RunsTest)
#include "RunsTest.moc"
