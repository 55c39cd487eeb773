// The Align choice: kept in the settings file, and a combine started with it aligns the
// frames first, shows that phase in the progress window, and can be cancelled during it.
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include "../align/StarField.h"
#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "gui/app/Forms.h"
#include "gui/main/FrameTable.h"
#include "gui/main/MainUnit.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/result/ImageUnit.h"

using framestack::RunOutcome;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// Runs combines from the main window with alignment chosen, on small synthetic star fields, and
// checks that the choice lasts, that progress is reported, that the frame table gets its figures
// and that a cancel leaves no result. The combining tests share one path: write the frames, open
// the windows, pick an Align entry, select the files, attach to the signals and click an
// operation's button. The run reports back by signals while the test spins the event loop, so
// handlers and spies have to be in place before the click.
constexpr int kRunTimeoutMs = 60000;
constexpr int kW = 200, kH = 150;

// Frames of one star field, each turned and shifted.
void WriteStarSeries(const QString& folder, int count) {
  // The sky reaches 80 pixels past the frame on all four sides, so that a turned or shifted frame
  // still has stars near its edges.
  const auto sky = framestack::test::RandomSky(120, -80, -80, kW + 80, kH + 80, 4);
  for (int i = 0; i < count; ++i) {
    // Frame 0 is drawn with no turn and no shift. The turn grows by 33 a frame while the shifts
    // repeat, so frame 5 gets 165, 6 and -2.
    const auto m =
        framestack::test::Similarity(kW, kH, 33.0 * i, 1.0, 3.0 * (i % 3), -2.0 * (i % 2), false);
    const auto pixels =
        framestack::test::ToRgb(framestack::test::RenderSky(sky, m, kW, kH, 20.0, i + 1));
    // The number is padded to two digits, so the names sort in the order of i and frame00.tif
    // comes first in the list.
    WriteFrame(QDir(folder).filePath(QStringLiteral("frame%1.tif").arg(i, 2, 10, QChar('0'))), kW,
               kH, [&](int x, int y) { return pixels[std::size_t(y) * kW + std::size_t(x)]; });
  }
}

}  // namespace

class AlignRunTest : public QObject {
  Q_OBJECT

 private:
  TWindowFixture fixture_;

  TMainForm& Main() { return fixture_.Main(); }

  // Picks by the entry's stored data, not by its shown text: "phase" is a value here, though no
  // entry reads so.
  void ChooseAlign(const QString& value) {
    QComboBox* box = Main().findChild<QComboBox*>(QStringLiteral("AlignBox"));
    QVERIFY(box);
    QCOMPARE(box, Main().AlignBox());
    box->setCurrentIndex(box->findData(value));
  }

 private slots:
  void initTestCase() { fixture_.InitTestCase(); }
  void init() { QVERIFY(fixture_.Init()); }
  void cleanup() { fixture_.Cleanup(); }

  void theChoiceIsKeptInTheSettingsFile() {
    fixture_.OpenWindows();
    QCOMPARE(Main().AlignBox()->currentData().toString(), QStringLiteral("none"));
    QStringList shown;
    for (int i = 0; i < Main().AlignBox()->count(); ++i) shown << Main().AlignBox()->itemText(i);
    QCOMPARE(shown, (QStringList{"none", "stars", "solar disk"}));
    ChooseAlign(QStringLiteral("phase"));
    fixture_.CloseWindows();
    fixture_.OpenWindows();
    QCOMPARE(Main().AlignBox()->currentData().toString(), QStringLiteral("phase"));
  }

  void alignedCombineShowsTheAlignmentPhase() {
    WriteStarSeries(fixture_.Work(), 3);
    fixture_.OpenWindows();
    ChooseAlign(QStringLiteral("stars"));
    Main().FileListBox1()->selectAll();
    QStringList infos;
    bool progressShown = true;
    // The label and the window are read at the moment of each report, as they change once the run
    // moves on. One report with the window hidden turns progressShown false for good.
    connect(&Main(), &TMainForm::AlignmentReported, this, [&](int, int) {
      infos << fixture_.Forms().ProgressForm->InfoLabel()->text();
      progressShown = progressShown && fixture_.Forms().ProgressForm->isVisible();
    });
    QSignalSpy aligned(&Main(), &TMainForm::AlignmentReported);
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    Main().AverageButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Done);
    // The faint synthetic field leaves the documented band flat, which the run says; nothing
    // else may be said.
    for (const std::string& text : fixture_.Messages().Messages())
      QVERIFY2(text.rfind("Pasmo jasu ", 0) == 0, text.c_str());
    // Without at least one report progressShown would still hold its starting value and prove
    // nothing.
    QVERIFY(aligned.count() >= 1);
    QCOMPARE(aligned.back().at(0).toInt(), 3);
    QCOMPARE(aligned.back().at(1).toInt(), 3);
    QVERIFY(progressShown);
    QVERIFY2(infos.back().contains(QStringLiteral("aligning: 3 of 3 frames")),
             qPrintable(infos.back()));
    QVERIFY(QFileInfo::exists(fixture_.Work(QStringLiteral("results/AverageResult.tif"))));
  }

  // With the frame table shown, an aligning run takes the frame marked there as its reference
  // and brings its figures back: the reference's fit onto itself leaves no residual.
  void theFrameTablesReferenceIsTheRunsAndItsResidualsComeBack_data() {
    QTest::addColumn<QString>("reference");
    QTest::newRow("none marked: the first") << QString();
    QTest::newRow("the third marked") << QStringLiteral("frame02.tif");
  }
  void theFrameTablesReferenceIsTheRunsAndItsResidualsComeBack() {
    QFETCH(QString, reference);
    WriteStarSeries(fixture_.Work(), 4);
    fixture_.OpenWindows();
    ChooseAlign(QStringLiteral("stars"));
    Main().FileListBox1()->selectAll();
    Main().ShowFrameTable(true);
    TFrameModel& model = *Main().FrameTable()->Model();
    // The rows have to be filled in before a frame can be marked by its name.
    QTRY_VERIFY(!model.Busy());
    if (!reference.isEmpty()) model.SetReference(reference);
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    Main().AverageButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Done);
    const QString used = reference.isEmpty() ? QStringLiteral("frame00.tif") : reference;
    // Polled because the figures may reach the table after the run has said it is done; a residual
    // below zero counts as not there yet.
    QTRY_VERIFY(model.Rows()[0].Residual >= 0.0);
    for (const TFrameRow& row : model.Rows()) {
      QVERIFY2(row.Residual >= 0.0, qPrintable(row.Name));
      QVERIFY(row.Stars > 0);
      // The limit tells the reference from the rest: its own fit leaves rounding at most, while
      // the others must leave more, so a run that took another frame as reference fails on both
      // branches.
      if (row.Name == used)
        QVERIFY2(row.Residual < 1e-6, qPrintable(row.Name));
      else
        QVERIFY2(row.Residual > 1e-6, qPrintable(row.Name));
    }
  }

  void cancelDuringTheAlignmentWritesNothing() {
    WriteStarSeries(fixture_.Work(), 8);
    fixture_.OpenWindows();
    ChooseAlign(QStringLiteral("stars"));
    Main().FileListBox1()->selectAll();
    // Asks for the cancel from within the first alignment report, so the run is still aligning
    // when it is told to stop; later reports merely ask again.
    connect(&Main(), &TMainForm::AlignmentReported, this,
            [&](int, int) { Main().Gate()->RequestCancel(); });
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    Main().SigmaClippingButton()->click();
    QVERIFY(QTest::qWaitFor([&] { return finished.count() > 0; }, kRunTimeoutMs));
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Cancelled);
    QVERIFY(!QFileInfo::exists(fixture_.Work(QStringLiteral("results/SigmaClippingResult.tif"))));
    QVERIFY(!fixture_.Forms().ProgressForm->isVisible());
  }
};

QTEST_MAIN(AlignRunTest)
#include "AlignRunTest.moc"
