// The frame table: what it says of each chosen frame, its checks deciding a run's frames,
// dropping the worst by a column, sorting, and measuring.
#include <QAction>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QComboBox>
#include <QTableView>
#include <QtTest>
#include <algorithm>
#include <cmath>

#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "core/run/StackingRun.h"
#include "core/write/TIFFWriter.h"
#include "gui/app/Forms.h"
#include "gui/main/FrameTable.h"
#include "gui/main/MainUnit.h"

using framestack::Rgb16;
using framestack::RunOutcome;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// Checks the frame table against frames of known content: what it says of them, how its check
// marks choose a run's frames, and how it drops, sorts and measures. Most tests go through
// OpenWithFrames, which returns once the model has finished reading the files. The dropping and
// sorting tests put made-up alignment figures straight into the model, so they need no run. Where
// a run is made from the window, the expected frames are also stacked by a direct StackingRun call
// into another folder, and the two result files are compared byte for byte.
constexpr int kW = 40;
constexpr int kH = 30;

// Frame i is flat at a level of its own, so the average names the frames that went into it.
std::uint16_t Level(int frame) {
  // Frame 1 gives 4200 and frame 4 gives 6300. The cast holds up to frame 88, at 65100; the next
  // one would pass the 16-bit range.
  return static_cast<std::uint16_t>(3500 + 700 * frame);
}

// A file that cannot be opened gives an empty array, just as an empty file does.
QByteArray FileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Overrides nothing, so a direct StackingRun call gets the base observer's own behaviour and no
// part of the window takes part in it.
class NoWindows : public framestack::RunObserver {};

}  // namespace

class FrameTableTest : public QObject {
  Q_OBJECT

 private:
  TWindowFixture fixture_;

  TMainForm& Main() { return fixture_.Main(); }
  TFrameModel& Model() { return *Main().FrameTable()->Model(); }
  QString Work(const QString& name = {}) const { return fixture_.Work(name); }

  // Writes the frames before the windows open, then selects all rows of the file list, so files a
  // test has put in the folder beforehand are chosen too. The wait at the end matters: callers
  // read the model's rows straight away.
  void OpenWithFrames(int count) {
    // The first two channels are flat and the third climbs by one per column, so frame 1 holds
    // 4200, 4200 and 4200 to 4239.
    for (int i = 0; i < count; ++i)
      WriteFrame(Work(QStringLiteral("f%1.tif").arg(i)), kW, kH,
                 [i](int x, int) { return Rgb16{Level(i), Level(i), std::uint16_t(Level(i) + x)}; });
    fixture_.OpenWindows();
    QList<int> rows;
    for (int i = 0; i < Main().FileListBox1()->count(); ++i) rows << i;
    SelectRows(*Main().FileListBox1(), rows);
    Main().ShowFrameTable(true);
    QTRY_VERIFY(!Model().Busy());
  }

  // Makes one aligned record per residual, in the order given. The star counts fall from 40 by one
  // a frame, so by stars the last frame is the worst, whatever the residuals say; that keeps the
  // two columns' rankings apart.
  std::vector<framestack::FrameAlignment> Figures(const std::vector<double>& residuals) {
    std::vector<framestack::FrameAlignment> figures(residuals.size());
    for (std::size_t k = 0; k < residuals.size(); ++k) {
      figures[k].Width = kW;
      figures[k].Height = kH;
      figures[k].Stars = int(40 - k);
      figures[k].Aligned = true;
      figures[k].Rms = residuals[k];
    }
    return figures;
  }

 private slots:
  void initTestCase() { fixture_.InitTestCase(); }
  void init() { QVERIFY(fixture_.Init()); }
  void cleanup() { fixture_.Cleanup(); }

  void describesEachChosenFrame() {
    std::vector<std::uint16_t> grey(std::size_t(kW) * kH, 1234);
    framestack::SaveGreyImageToTIFF(grey.data(), kW, kH, QFile::encodeName(Work("g.tif")).toStdString());
    QFile bad(Work("h.tif"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not a picture");
    bad.close();
    // Called after g.tif and h.tif are written, so that they are listed and selected along with
    // f0.tif: three rows, in the order of the names.
    OpenWithFrames(1);
    QCOMPARE(Model().rowCount(), 3);
    const auto cell = [&](int row, int column) {
      return Model().data(Model().index(row, column), Qt::DisplayRole).toString();
    };
    QCOMPARE(cell(0, TFrameModel::Name), QStringLiteral("f0.tif"));
    QCOMPARE(cell(0, TFrameModel::Size), QStringLiteral("40 x 30"));
    QCOMPARE(cell(0, TFrameModel::Channels), QStringLiteral("3"));
    QVERIFY(!cell(0, TFrameModel::Type).isEmpty());
    QCOMPARE(cell(1, TFrameModel::Channels), QStringLiteral("1"));
    // A file that is no picture keeps its row and says so there, rather than dropping out of the
    // table.
    QCOMPARE(cell(2, TFrameModel::Size), QStringLiteral("not readable"));
    // A changed choice keeps what the table knew of the frames still chosen.
    Model().SetUse(0, false);
    // Leaves h.tif out of the choice. The table follows the selection a little later, hence the
    // retrying compare.
    SelectRows(*Main().FileListBox1(), {0, 1});
    QTRY_COMPARE(Model().rowCount(), 2);
    QCOMPARE(Model().Rows()[0].Use, false);
    QCOMPARE(cell(0, TFrameModel::Size), QStringLiteral("40 x 30"));
  }

  // What a run gets is the checked frames: the same result as a run over just those.
  void theCheckedFramesAreTheOnesARunGets() {
    OpenWithFrames(5);
    QCOMPARE(Model().rowCount(), 5);
    // Goes through setData with the check state role, the way a view passes on a click on a check
    // box.
    QVERIFY(Model().setData(Model().index(1, TFrameModel::Use), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(Model().setData(Model().index(3, TFrameModel::Use), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(Main().FramesForRun(), (QStringList{"f0.tif", "f2.tif", "f4.tif"}));
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    Main().AverageButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    QCOMPARE(finished.front().front().value<RunOutcome>(), RunOutcome::Done);

    QDir().mkpath(Work("reference"));
    NoWindows quiet;
    const std::vector<std::string> three{LocalName("f0.tif"), LocalName("f2.tif"),
                                         LocalName("f4.tif")};
    QCOMPARE(framestack::StackingRun(three, framestack::AverageOperation(),
                                     QFile::encodeName(Work("reference")).toStdString(), quiet),
             RunOutcome::Done);
    QVERIFY(FileBytes(Work("results/AverageResult.tif")) ==
            FileBytes(Work("reference/AverageResult.tif")));

    // Hidden, the table leaves the file list's choice alone.
    Main().ShowFrameTable(false);
    // All five are still selected in the file list, and the two unchecked rows no longer count.
    QCOMPARE(Main().FramesForRun().size(), 5);
  }

  // Qt Test runs the test below once for each row. 40 % of five is two frames: f1 and f4 by
  // residual. With f1 as the reference it is spared and the next worst goes in its place, so f4
  // and f3 leave. 10 % is half a frame, which counts as none.
  void dropsTheWorstByAColumn_data() {
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("percent");
    QTest::addColumn<QString>("reference");
    QTest::addColumn<QStringList>("kept");
    // Residuals 0.3 0.9 0.1 0.5 0.7; stars 40 39 38 37 36 (fewer is worse).
    QTest::newRow("residual, 40 %") << int(TFrameModel::Residual) << 40 << QString()
                                    << QStringList{"f0.tif", "f2.tif", "f3.tif"};
    QTest::newRow("residual, 40 %, the worst is the reference")
        << int(TFrameModel::Residual) << 40 << "f1.tif"
        << QStringList{"f0.tif", "f1.tif", "f2.tif"};
    QTest::newRow("stars, 20 %") << int(TFrameModel::Stars) << 20 << QString()
                                 << QStringList{"f0.tif", "f1.tif", "f2.tif", "f3.tif"};
    QTest::newRow("residual, 10 % of five is none") << int(TFrameModel::Residual) << 10 << QString()
                                                    << QStringList{"f0.tif", "f1.tif", "f2.tif",
                                                                   "f3.tif", "f4.tif"};
  }
  void dropsTheWorstByAColumn() {
    QFETCH(int, column);
    QFETCH(int, percent);
    QFETCH(QString, reference);
    QFETCH(QStringList, kept);
    OpenWithFrames(5);
    // Names and figures are matched by position, and with all five frames still checked f0.tif
    // gets 0.3 and f4.tif gets 0.7.
    Model().ShowAlignment(Model().Included(), Figures({0.3, 0.9, 0.1, 0.5, 0.7}));
    if (!reference.isEmpty()) Model().SetReference(reference);
    TFrameTable& table = *Main().FrameTable();
    table.WorstPercentBox()->setValue(percent);
    table.WorstColumnBox()->setCurrentIndex(table.WorstColumnBox()->findData(column));
    table.DropButton()->click();
    QCOMPARE(Model().Included(), kept);
  }

  void sortsByAColumnsFigures() {
    OpenWithFrames(5);
    Model().ShowAlignment(Model().Included(), Figures({0.3, 0.9, 0.1, 0.5, 0.7}));
    QTableView& view = *Main().FrameTable()->View();
    view.sortByColumn(TFrameModel::Residual, Qt::DescendingOrder);
    QStringList order;
    // Reads the rows from the view's own model, since that is where the sorted order shows.
    for (int r = 0; r < view.model()->rowCount(); ++r)
      order << view.model()->index(r, TFrameModel::Name).data().toString();
    QCOMPARE(order, (QStringList{"f1.tif", "f4.tif", "f3.tif", "f0.tif", "f2.tif"}));
  }

  // The best 80 % of the frames by FWHM, from the table's Measure and "drop the worst": ten
  // star fields, two of them blurred; the run gets the other eight and gives their average.
  void stacksTheBest80PercentByFwhm() {
    // The widths of the stars, as the sigma of a Gaussian. Frames 3 and 7, at 2.6 and 3.0, stand
    // well clear of the others, which stay within 1.0 to 1.2, so 20 % of ten frames is exactly
    // these two.
    const double blur[] = {1.1, 1.2, 1.0, 2.6, 1.15, 1.05, 1.2, 3.0, 1.1, 1.0};
    for (int i = 0; i < 10; ++i)
      WriteFrame(Work(QStringLiteral("s%1.tif").arg(i)), 96, 96, [&, i](int x, int y) {
        // A sky of 1000 to 1030 in steps of 3, its pattern moved along from frame to frame, so the
        // background is not perfectly flat.
        double v = 1000 + 3 * ((x * 7 + y * 13 + i * 5) % 11);
        // Star positions 12, 36, 60 and 84 both ways make 16 stars. At 24 pixels apart, even the
        // widest ones, with a sigma of 3, stay separate.
        for (int sy = 12; sy < 96; sy += 24)
          for (int sx = 12; sx < 96; sx += 24) {
            const double d2 = (x - sx - 0.3) * (x - sx - 0.3) + (y - sy + 0.2) * (y - sy + 0.2);
            v += 20000 * std::exp(-d2 / (2 * blur[i] * blur[i]));
          }
        // The peaks reach about 21000, so the limit does not cut them; it keeps the cast within 16
        // bits.
        const auto s = std::uint16_t(std::min(v, 65535.0));
        return Rgb16{s, s, s};
      });
    fixture_.OpenWindows();
    QList<int> rows;
    for (int i = 0; i < Main().FileListBox1()->count(); ++i) rows << i;
    SelectRows(*Main().FileListBox1(), rows);
    Main().ShowFrameTable(true);
    QTRY_VERIFY(!Model().Busy());
    QSignalSpy measured(&Model(), &TFrameModel::Measured);
    Main().FrameTable()->MeasureButton()->click();
    // The column has no widths to rank by until the measuring is done, so the drop has to wait for
    // this signal.
    QTRY_COMPARE_WITH_TIMEOUT(measured.count(), 1, 30000);
    TFrameTable& table = *Main().FrameTable();
    table.WorstPercentBox()->setValue(20);
    table.WorstColumnBox()->setCurrentIndex(table.WorstColumnBox()->findData(int(TFrameModel::Fwhm)));
    table.DropButton()->click();
    const QStringList kept = {"s0.tif", "s1.tif", "s2.tif", "s4.tif",
                              "s5.tif", "s6.tif", "s8.tif", "s9.tif"};
    QCOMPARE(Model().Included(), kept);
    QSignalSpy finished(&Main(), &TMainForm::OperationFinished);
    Main().AverageButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30000);
    NoWindows quiet;
    std::vector<std::string> frames;
    for (const QString& name : kept) frames.push_back(LocalName(name));
    QCOMPARE(framestack::StackingRun(frames, framestack::AverageOperation(),
                                     QFile::encodeName(Work("reference")).toStdString(), quiet),
             RunOutcome::Done);
    QVERIFY(FileBytes(Work("results/AverageResult.tif")) ==
            FileBytes(Work("reference/AverageResult.tif")));
  }

  void measuresTheFrames() {
    OpenWithFrames(2);
    QSignalSpy measured(&Model(), &TFrameModel::Measured);
    Main().FrameTable()->MeasureButton()->click();
    QTRY_COMPARE_WITH_TIMEOUT(measured.count(), 1, 30000);
    // A flat frame: no stars, its level for sky.
    QCOMPARE(Model().Rows()[0].Stars, 0);
    // The expected sky is the mean over the channels: 4200 three times, plus about 20 for the
    // third channel's ramp of 0 to 39, gives some 4207. The neighbouring frame's level is 700
    // away, far outside the tolerance.
    QVERIFY(std::abs(Model().Rows()[1].Background - (Level(1) + Level(1) + Level(1) + 20) / 3.0) < 20);
  }

 private:
  // Gives the full path in the work folder, in the encoding the system uses for file names, as
  // StackingRun takes plain strings.
  std::string LocalName(const QString& name) const {
    return QFile::encodeName(Work(name)).toStdString();
  }
};

QTEST_MAIN(FrameTableTest)
#include "FrameTableTest.moc"
