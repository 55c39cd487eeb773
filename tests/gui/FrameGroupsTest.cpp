// The frame groups of the desktop program: filled from the file list (its "Add to" menu and
// by dragging), kept in the settings, handed to the run as the command line's calibration
// options, and their masters made once and used again while their frames stay the same (the
// frame line saying which); files gone from the disk are marked in their group.
#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QUrl>
#include <QtTest>
#include <chrono>
#include <filesystem>

#include "GuiTestSupport.h"
#include "core/base/Catalogue.h"
#include "core/base/Messages.h"
#include "core/run/MasterCache.h"
#include "gui/app/MessageLog.h"
#include "gui/main/FrameTable.h"
#include "gui/main/MainUnit.h"
#include "gui/options/FrameGroups.h"
#include "gui/options/ResultOptions.h"
#include "gui/options/RunChoices.h"
#include "gui/result/LinearResult.h"
#include "gui/run/CalibrationStep.h"

using namespace framestack;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

constexpr int kW = 30, kH = 20;

// The sensor's fixed bias pattern, and the dark current of the lights' exposure.
std::uint16_t BiasLevel(int x, int y) { return std::uint16_t(300 + (x * 7 + y * 3) % 200); }
std::uint16_t DarkCurrent(int x, int y) { return std::uint16_t(x == 4 && y == 6 ? 900 : 40 + x % 5); }

QString Status(TFrameGroups& groups, int group) { return groups.Status(group)->text(); }

QString NoteText(MasterKind kind, MasterSource source, std::size_t frames) {
  return QString::fromStdString(MasterNoteText({kind, source, {}, frames}));
}

}  // namespace

class FrameGroupsTest : public QObject {
  Q_OBJECT

 private:
  TWindowFixture fixture_;

  TMainForm& Main() { return fixture_.Main(); }
  TFrameGroups& Groups() { return *Main().RunChoices()->Groups(); }
  QString Work(const QString& name = {}) const { return fixture_.Work(name); }
  QStringList Paths(const QStringList& names) const { return fixture_.WorkPaths(names); }

  // Selects the files of the list whose names start with prefix.
  void SelectNamed(const QString& prefix) {
    Main().Refresh();
    QListWidget& list = *Main().FileListBox1();
    list.clearSelection();
    for (int i = 0; i < list.count(); ++i)
      if (list.item(i)->text().startsWith(prefix)) list.item(i)->setSelected(true);
  }

  RunOutcome RunAverageOfLights() {
    SelectNamed(QStringLiteral("light"));
    return fixture_.RunFrom(Main().AverageButton());
  }

  void WriteNight() {
    QDir().mkpath(Work("calib"));
    for (int i = 0; i < 3; ++i) {
      WriteFrame(Work(QStringLiteral("light%1.tif").arg(i)), kW, kH, [](int x, int y) {
        const auto v = std::uint16_t(2000 + BiasLevel(x, y) + DarkCurrent(x, y));
        return Rgb16{v, v, v};
      });
      WriteFrame(Work(QStringLiteral("bias%1.tif").arg(i)), kW, kH, [](int x, int y) {
        const auto v = BiasLevel(x, y);
        return Rgb16{v, v, v};
      });
      WriteFrame(Work(QStringLiteral("dark%1.tif").arg(i)), kW, kH, [](int x, int y) {
        const auto v = std::uint16_t(BiasLevel(x, y) + DarkCurrent(x, y));
        return Rgb16{v, v, v};
      });
    }
  }

 private slots:
  void initTestCase() { fixture_.InitTestCase(); }
  void init() {
    QVERIFY(fixture_.Init());
    QVERIFY(!QDir(MasterCacheFolder()).exists());  // no master kept from the test before
    fixture_.OpenWindows();
  }
  void cleanup() { fixture_.Cleanup(); }

  // "Add to", a drag onto a group and Remove fill and empty the groups with the chosen
  // files' full paths, each file once; the groups come back at the next start.
  void groupsAreFilledFromTheFileList() {
    WriteNight();
    QCOMPARE(Main().AddSelectedTo(TFrameGroups::Dark), 0);  // nothing chosen yet
    SelectNamed(QStringLiteral("dark"));
    Main().FileListBox1()->findItems(QStringLiteral("dark2.tif"), Qt::MatchExactly)[0]->setSelected(false);
    QCOMPARE(Main().AddSelectedTo(TFrameGroups::Dark), 2);
    QCOMPARE(Groups().Files(TFrameGroups::Dark), Paths({"dark0.tif", "dark1.tif"}));
    // A calibrated run is no documented one: its choices are in sight.
    QVERIFY(!Main().RunChoices()->Row()->isHidden());
    QVERIFY2(Main().FrameInfoLabel()->text().contains(TFrameGroups::Name(TFrameGroups::Dark)),
             qPrintable(Main().FrameInfoLabel()->text()));

    // The menu's action for the group: the files not in it yet join it.
    SelectNamed(QStringLiteral("dark"));
    QList<QAction*> menu = Main().AddToMenu()->actions();
    QCOMPARE(menu.size(), int(TFrameGroups::Count));
    QCOMPARE(menu[TFrameGroups::Dark]->text(), TFrameGroups::Name(TFrameGroups::Dark));
    menu[TFrameGroups::Dark]->trigger();
    QCOMPARE(Groups().Files(TFrameGroups::Dark), Paths({"dark0.tif", "dark1.tif", "dark2.tif"}));
    QCOMPARE(Main().AddSelectedTo(TFrameGroups::Dark), 0);
    // The file list's menu holds "Add to".
    bool listed = false;
    for (const QAction* action : Main().FileListBox1()->actions())
      listed = listed || action->menu() == Main().AddToMenu();
    QVERIFY(listed);

    // Dragged from the file list onto the Bias group: the list's own drag data, dropped.
    SelectNamed(QStringLiteral("bias"));
    QListWidget& files = *Main().FileListBox1();
    std::unique_ptr<QMimeData> dragged(
        files.model()->mimeData(files.selectionModel()->selectedIndexes()));
    QVERIFY(dragged && dragged->hasUrls());
    QListWidget* bias = Groups().List(TFrameGroups::Bias);
    const QPoint centre = bias->viewport()->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction | Qt::MoveAction, dragged.get(), Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(bias->viewport(), &enter);
    QVERIFY(enter.isAccepted());
    QCOMPARE(enter.dropAction(), Qt::CopyAction);  // the frames stay where they are
    QDropEvent drop(centre, Qt::CopyAction | Qt::MoveAction, dragged.get(), Qt::LeftButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(bias->viewport(), &drop);
    QCOMPARE(drop.dropAction(), Qt::CopyAction);
    QCOMPARE(Groups().Files(TFrameGroups::Bias), Paths({"bias0.tif", "bias1.tif", "bias2.tif"}));
    QVERIFY(QFileInfo::exists(Work("bias0.tif")));

    // A folder dropped or added gives the frames it holds.
    for (const QString& name : {QStringLiteral("calib/flat1.tif"), QStringLiteral("calib/flat2.tif")})
      WriteFrame(Work(name), kW, kH, [](int, int) { return Rgb16{9000, 9000, 9000}; });
    QCOMPARE(Groups().Add(TFrameGroups::Flat, {Work("calib")}), 2);
    QCOMPARE(Groups().Files(TFrameGroups::Flat), Paths({"calib/flat1.tif", "calib/flat2.tif"}));

    // Remove takes the chosen files out of the group, not off the disk.
    Groups().List(TFrameGroups::Dark)->item(1)->setSelected(true);
    Groups().RemoveSelected(TFrameGroups::Dark);
    QCOMPARE(Groups().Files(TFrameGroups::Dark), Paths({"dark0.tif", "dark2.tif"}));
    QVERIFY(QFileInfo::exists(Work("dark1.tif")));
    // So does Delete in the group's list.
    Groups().List(TFrameGroups::Flat)->item(0)->setSelected(true);
    QTest::keyClick(Groups().List(TFrameGroups::Flat), Qt::Key_Delete);
    QCOMPARE(Groups().Files(TFrameGroups::Flat), Paths({"calib/flat2.tif"}));

    fixture_.OpenWindows();
    QCOMPARE(Groups().Files(TFrameGroups::Dark), Paths({"dark0.tif", "dark2.tif"}));
    QCOMPARE(Groups().Files(TFrameGroups::Bias), Paths({"bias0.tif", "bias1.tif", "bias2.tif"}));
    QCOMPARE(Groups().Files(TFrameGroups::Flat), Paths({"calib/flat2.tif"}));
    QVERIFY(Groups().Files(TFrameGroups::DarkFlat).isEmpty());
    const TCalibrationChoice choice = Main().RunChoices()->Calibration();
    QCOMPARE(choice.Dark, Paths({"dark0.tif", "dark2.tif"}));

    // Dark flats beside one flat file are said to go unused, as the run leaves them out.
    Groups().Add(TFrameGroups::DarkFlat, Paths({"dark0.tif", "dark1.tif"}));
    QCOMPARE(Status(Groups(), TFrameGroups::DarkFlat),
             QStringLiteral("Not used: the flat is a master file."));
    QVERIFY(CalibrationOptionsFor(Main().RunChoices()->Calibration(), {}).DarkFlatFrames.empty());
    Groups().Add(TFrameGroups::Flat, Paths({"calib/flat1.tif"}));
    QCOMPARE(Status(Groups(), TFrameGroups::DarkFlat), Status(Groups(), TFrameGroups::Flat));
  }

  // Settings of the one field a kind had: a folder is its frames, a file the master.
  void earlierSettingsBecomeGroups() {
    WriteNight();
    fixture_.CloseWindows();
    {
      QSettings settings(QStringLiteral("framestack"), QStringLiteral("framestack"));
      settings.setValue(QStringLiteral("Calibration/Flat"), Work("calib"));
      settings.setValue(QStringLiteral("Calibration/Bias"), Work("master-bias.fits"));
    }
    WriteFrame(Work("calib/f1.tif"), kW, kH, [](int, int) { return Rgb16{9000, 9000, 9000}; });
    WriteFrame(Work("calib/f2.tif"), kW, kH, [](int, int) { return Rgb16{9000, 9000, 9000}; });
    fixture_.OpenWindows();
    QCOMPARE(Groups().Files(TFrameGroups::Flat), Paths({"calib/f1.tif", "calib/f2.tif"}));
    QCOMPARE(Groups().Files(TFrameGroups::Bias), Paths({"master-bias.fits"}));
    QVERIFY(!Main().RunChoices()->Row()->isHidden());
  }

  // What each filling of the groups hands the run, as the command line's options would.
  void groupsBecomeTheCommandLinesOptions() {
    const QStringList one = {Work("m.fits")}, two = {Work("a.fits"), Work("b.fits")};
    const auto frames = [this](const QStringList& files) {
      std::vector<std::string> out;
      for (const QString& f : files) out.push_back(QFile::encodeName(f).toStdString());
      return out;
    };
    const struct Case {
      const char* name;
      TCalibrationChoice choice;
      CalibrateRunOptions want;
    } cases[] = {
        {"one file: the master", {one, {}, {}, {}}, [&] {
           CalibrateRunOptions o;
           o.Bias = frames(one)[0];
           return o;
         }()},
        {"frames: made into a master", {{}, two, {}, {}}, [&] {
           CalibrateRunOptions o;
           o.DarkFrames = frames(two);
           return o;
         }()},
        {"dark flats for flat frames", {{}, {}, two, two}, [&] {
           CalibrateRunOptions o;
           o.FlatFrames = o.DarkFlatFrames = frames(two);
           return o;
         }()},
        {"one dark flat: its master, for flat frames", {{}, {}, two, one}, [&] {
           CalibrateRunOptions o;
           o.FlatFrames = frames(two);
           o.DarkFlat = frames(one)[0];
           return o;
         }()},
        {"dark flats left out beside a master flat", {{}, {}, one, two}, [&] {
           CalibrateRunOptions o;
           o.Flat = frames(one)[0];
           return o;
         }()},
    };
    for (const Case& c : cases) {
      const CalibrateRunOptions got = CalibrationOptionsFor(c.choice, "/cache/masters");
      QVERIFY2(got.Bias == c.want.Bias && got.Dark == c.want.Dark && got.Flat == c.want.Flat &&
                   got.DarkFlat == c.want.DarkFlat,
               c.name);
      QVERIFY2(got.BiasFrames == c.want.BiasFrames && got.DarkFrames == c.want.DarkFrames &&
                   got.FlatFrames == c.want.FlatFrames && got.DarkFlatFrames == c.want.DarkFlatFrames,
               c.name);
      QVERIFY2(got.MasterCache == "/cache/masters", c.name);
    }
    TCalibrationChoice scaled{{}, two, {}, {}};
    scaled.DarkScale = QStringLiteral("exposure");
    scaled.Cosmetic = true;
    const CalibrateRunOptions got = CalibrationOptionsFor(scaled, {});
    QVERIFY(got.Scaling == DarkScaling::Exposure && got.Cosmetic);
  }

  // The masters of the groups made at the first run, used again at the next ones while their
  // frames stay the same (the same result), made again when a frame is touched or the group
  // changes; the groups' status lines, the frame line and the log say which.
  void mastersAreMadeOnceAndUsedAgain() {
    WriteNight();
    Main().ResultOptions()->LinearFitsBox()->setChecked(true);
    Groups().SetFiles(TFrameGroups::Bias, Paths({"bias0.tif", "bias1.tif", "bias2.tif"}));
    Groups().SetFiles(TFrameGroups::Dark, Paths({"dark0.tif", "dark1.tif", "dark2.tif"}));

    QCOMPARE(RunAverageOfLights(), RunOutcome::Done);
    QCOMPARE(Status(Groups(), TFrameGroups::Bias), NoteText(MasterKind::Bias, MasterSource::Built, 3));
    QCOMPARE(Status(Groups(), TFrameGroups::Dark), NoteText(MasterKind::Dark, MasterSource::Built, 3));
    const auto linear = TLinearResult::Load(Work("results/AverageResult.fits").toStdString());
    QVERIFY(linear);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        QVERIFY2(std::abs(linear->Linear(x, y, 0) - 2000.0f) < 0.01f,
                 qPrintable(QStringLiteral("%1 at %2, %3").arg(linear->Linear(x, y, 0)).arg(x).arg(y)));
    QFile firstResult(Work("results/AverageResult.tif"));
    QVERIFY(firstResult.open(QIODevice::ReadOnly));
    const QByteArray first = firstResult.readAll();
    firstResult.close();
    // Both masters are in the cache folder.
    const QDir cache(MasterCacheFolder());
    const QStringList keys = cache.entryList({QStringLiteral("*.key")}, QDir::Files);
    QCOMPARE(keys.size(), 2);
    QMap<QString, QDateTime> madeAt;
    for (const QString& master : cache.entryList({QStringLiteral("*.fits")}, QDir::Files))
      madeAt[master] = QFileInfo(cache.filePath(master)).lastModified();
    QCOMPARE(madeAt.size(), 2);

    const qsizetype logged = TMessageLog::Instance().Entries().size();
    QCOMPARE(RunAverageOfLights(), RunOutcome::Done);
    QCOMPARE(Status(Groups(), TFrameGroups::Bias), NoteText(MasterKind::Bias, MasterSource::Reused, 3));
    QCOMPARE(Status(Groups(), TFrameGroups::Dark), NoteText(MasterKind::Dark, MasterSource::Reused, 3));
    for (auto it = madeAt.cbegin(); it != madeAt.cend(); ++it)
      QCOMPARE(QFileInfo(cache.filePath(it.key())).lastModified(), it.value());
    QFile secondResult(Work("results/AverageResult.tif"));
    QVERIFY(secondResult.open(QIODevice::ReadOnly));
    QVERIFY(secondResult.readAll() == first);
    QStringList infos;
    const QList<TLogEntry>& entries = TMessageLog::Instance().Entries();
    for (qsizetype i = logged; i < entries.size(); ++i)
      if (entries[i].Severity == TSeverity::Info) infos << entries[i].Text;
    QVERIFY2(infos.contains(NoteText(MasterKind::Dark, MasterSource::Reused, 3)),
             qPrintable(infos.join('\n')));
    QVERIFY2(infos.contains(NoteText(MasterKind::Bias, MasterSource::Reused, 3)),
             qPrintable(infos.join('\n')));

    // A dark frame touched: the dark is made again, the bias is the kept one.
    const std::filesystem::path touched = QFile::encodeName(Work("dark1.tif")).toStdString();
    std::filesystem::last_write_time(touched, std::filesystem::last_write_time(touched) +
                                                  std::chrono::seconds(3));
    QCOMPARE(RunAverageOfLights(), RunOutcome::Done);
    QCOMPARE(Status(Groups(), TFrameGroups::Bias), NoteText(MasterKind::Bias, MasterSource::Reused, 3));
    QCOMPARE(Status(Groups(), TFrameGroups::Dark), NoteText(MasterKind::Dark, MasterSource::Built, 3));

    // A bias frame out of its group: another bias, so the dark is made again with it.
    Groups().List(TFrameGroups::Bias)->item(2)->setSelected(true);
    Groups().RemoveSelected(TFrameGroups::Bias);
    QCOMPARE(RunAverageOfLights(), RunOutcome::Done);
    QCOMPARE(Status(Groups(), TFrameGroups::Bias), NoteText(MasterKind::Bias, MasterSource::Built, 2));
    QCOMPARE(Status(Groups(), TFrameGroups::Dark), NoteText(MasterKind::Dark, MasterSource::Built, 3));
  }

  // The frame line keeps how the run's masters came to be after the run (the refresh of the
  // folder and the preview it asks for rewrite the line's first part), until the chosen
  // frames or the groups change.
  void frameLineKeepsTheMastersUntilFramesOrGroupsChange() {
    WriteNight();
    Groups().SetFiles(TFrameGroups::Bias, Paths({"bias0.tif", "bias1.tif", "bias2.tif"}));
    Groups().SetFiles(TFrameGroups::Dark, Paths({"dark0.tif", "dark1.tif", "dark2.tif"}));
    QLabel& line = *Main().FrameInfoLabel();
    const auto settled = [&line](const QString& first) {
      // The preview follows the selection a moment later.
      QTest::qWait(300);
      return QTest::qWaitFor([&] { return line.text().startsWith(first); }, 5000);
    };
    const QString three = QStringLiteral("3 files selected");
    const struct Said {
      MasterSource source;
      const char* when;
    } runs[] = {{MasterSource::Built, "first run"}, {MasterSource::Reused, "second run"}};
    for (const Said& run : runs) {
      QCOMPARE(RunAverageOfLights(), RunOutcome::Done);
      QVERIFY2(settled(three), qPrintable(line.text()));
      for (MasterKind kind : {MasterKind::Bias, MasterKind::Dark})
        QVERIFY2(line.text().contains(NoteText(kind, run.source, 3)),
                 qPrintable(QStringLiteral("%1: %2").arg(run.when, line.text())));
      // The same frames chosen again: still theirs.
      SelectNamed(QStringLiteral("light"));
      QVERIFY(settled(three));
      QVERIFY2(line.text().contains(NoteText(MasterKind::Dark, run.source, 3)), run.when);
    }
    // Other frames chosen: the masters were said of the lights.
    SelectNamed(QStringLiteral("light"));
    Main().FileListBox1()->findItems(QStringLiteral("bias0.tif"), Qt::MatchExactly)[0]->setSelected(
        true);
    QVERIFY(settled(QStringLiteral("4 files selected")));
    QVERIFY2(!line.text().contains(QStringLiteral("Master")), qPrintable(line.text()));
    SelectNamed(QStringLiteral("light"));
    QVERIFY(settled(three));
    QVERIFY2(!line.text().contains(QStringLiteral("Master")), qPrintable(line.text()));

    // A group changed after a run: its masters will be others.
    QCOMPARE(RunAverageOfLights(), RunOutcome::Done);
    QVERIFY(settled(three));
    QVERIFY(line.text().contains(NoteText(MasterKind::Bias, MasterSource::Reused, 3)));
    Groups().List(TFrameGroups::Dark)->item(0)->setSelected(true);
    Groups().RemoveSelected(TFrameGroups::Dark);
    QVERIFY2(!line.text().contains(QStringLiteral("Master")), qPrintable(line.text()));
    QVERIFY(settled(three));

    // With the frame table shown, the frames it leaves out count as a change too.
    Main().ShowFrameTable(true);
    QCOMPARE(RunAverageOfLights(), RunOutcome::Done);
    QVERIFY(settled(three));
    QVERIFY2(line.text().contains(NoteText(MasterKind::Dark, MasterSource::Built, 2)),
             qPrintable(line.text()));
    TFrameModel& model = *Main().FrameTable()->Model();
    QVERIFY(model.setData(model.index(1, TFrameModel::Use), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY2(!line.text().contains(QStringLiteral("Master")), qPrintable(line.text()));
  }

  // Files of a group deleted or moved on disk are marked in its list, the tooltip saying so:
  // when they are added (the groups kept in the settings), when the window shows and before a
  // run, never by watching; one put back loses the mark.
  void goneFilesAreMarkedInTheirGroup() {
    WriteNight();
    Groups().SetFiles(TFrameGroups::Dark, Paths({"dark0.tif", "dark1.tif", "dark2.tif"}));
    QVERIFY(Groups().MissingFiles(TFrameGroups::Dark).isEmpty());
    QListWidget& darks = *Groups().List(TFrameGroups::Dark);
    const QString plainTip = darks.item(1)->toolTip();
    QCOMPARE(plainTip, QDir::toNativeSeparators(Work("dark1.tif")));
    QVERIFY(QFile::remove(Work("dark1.tif")));
    QVERIFY(QFile::rename(Work("dark2.tif"), Work("calib/dark2.tif")));
    QVERIFY(Groups().MissingFiles(TFrameGroups::Dark).isEmpty());  // not watched

    QDialog& window = *Main().RunChoices()->Window();
    window.show();
    QCOMPARE(Groups().MissingFiles(TFrameGroups::Dark), Paths({"dark1.tif", "dark2.tif"}));
    const QString gone = QString::fromStdString(Text(Msg::GroupFileGone));
    for (int row : {1, 2}) {
      const QString tip = darks.item(row)->toolTip();
      const QString file = darks.item(row)->data(Qt::UserRole).toString();
      QVERIFY2(tip.startsWith(QDir::toNativeSeparators(file)) && tip.endsWith(gone),
               qPrintable(tip));
      QVERIFY(darks.item(row)->font().strikeOut());
      QVERIFY(darks.item(row)->foreground() != darks.item(0)->foreground());
    }
    QVERIFY(!darks.item(0)->font().strikeOut());
    QVERIFY(!darks.item(0)->toolTip().contains(gone));

    // Put back: the next showing of the window takes the mark away.
    QVERIFY(QFile::rename(Work("calib/dark2.tif"), Work("dark2.tif")));
    window.hide();
    window.show();
    QCOMPARE(Groups().MissingFiles(TFrameGroups::Dark), Paths({"dark1.tif"}));
    QCOMPARE(darks.item(2)->toolTip(), QDir::toNativeSeparators(Work("dark2.tif")));
    QVERIFY(!darks.item(2)->font().strikeOut());
    QVERIFY(darks.item(2)->foreground() == darks.item(0)->foreground());
    window.hide();

    // Kept in the settings: marked as the window comes up again.
    fixture_.OpenWindows();
    QCOMPARE(Groups().MissingFiles(TFrameGroups::Dark), Paths({"dark1.tif"}));

    // Gone while the window is hidden: the run looks before it starts, and names the file.
    Groups().SetFiles(TFrameGroups::Bias, Paths({"bias0.tif", "bias1.tif"}));
    QVERIFY(QFile::remove(Work("bias1.tif")));
    QVERIFY(Groups().MissingFiles(TFrameGroups::Bias).isEmpty());
    QVERIFY(RunAverageOfLights() != RunOutcome::Done);
    QCOMPARE(Groups().MissingFiles(TFrameGroups::Bias), Paths({"bias1.tif"}));
    bool named = false;
    for (const std::string& message : fixture_.Messages().Messages())
      named = named || QString::fromStdString(message).contains(QStringLiteral("bias1.tif"));
    QVERIFY(named);
    CloseMessageBoxes();
  }
};

QTEST_MAIN(FrameGroupsTest)
#include "FrameGroupsTest.moc"
