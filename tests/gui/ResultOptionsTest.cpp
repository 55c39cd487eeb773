// The desktop program's Brightness choice and Linear FITS checkbox: kept in the settings file,
// and what the next run does.
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QtTest>

#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "core/run/StackingRun.h"
#include "gui/app/Forms.h"
#include "gui/main/MainUnit.h"
#include "gui/options/ResultOptions.h"

using framestack::Rgb16;
using framestack::RunOutcome;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// Dim frames, far below the documented band: that band leaves the picture flat.
Rgb16 DimSample(int x, int y, int frame) {
  // For three 40 x 45 frames the sum in brackets reaches at most 39 * 13 + 44 * 7 + 2 * 5 = 825,
  // so v runs from 100 to 925 and blue from 1600 down to 775; nothing wraps. Pixel (0, 0) of frame
  // 0 is 100, 100, 1600.
  const auto v = static_cast<std::uint16_t>(100 + (x * 13 + y * 7 + frame * 5) % 1500);
  return {v, static_cast<std::uint16_t>(v / 2 + 50), static_cast<std::uint16_t>(1700 - v)};
}

// A file that cannot be opened reads as empty, just like an empty one, so existence is checked
// separately where it matters.
QByteArray FileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

}  // namespace

class ResultOptionsTest : public QObject {
  Q_OBJECT

 private:
  TWindowFixture fixture_;

  TMainForm& Main() { return fixture_.Main(); }
  TResultOptions& Options() { return *Main().ResultOptions(); }
  void NewCapture() { fixture_.NewCapture(); }
  QString Work(const QString& name = {}) const { return fixture_.Work(name); }

  // Runs Average from the window over rows 0 to 2, the three frames init() writes, with whatever
  // options the window holds at that moment.
  RunOutcome Average() {
    Main().FileListBox1()->clearSelection();
    for (int i = 0; i < 3; ++i) Main().FileListBox1()->item(i)->setSelected(true);
    return fixture_.RunFrom(Main().AverageButton(), 30000);
  }

 private slots:
  void initTestCase() { fixture_.InitTestCase(); }
  void init() {
    QVERIFY(fixture_.Init());
    // The frames must be on disk before OpenWindows, because the windows list the folder as they
    // open.
    for (int i = 0; i < 3; ++i)
      WriteFrame(Work(QStringLiteral("frame%1.tif").arg(i)), 40, 45,
                 [i](int x, int y) { return DimSample(x, y, i); });
    fixture_.OpenWindows();
  }
  void cleanup() { fixture_.Cleanup(); }

  void startsAtTheDocumentedBandAndKeepsTheChoice() {
    QCOMPARE(Options().BrightnessBox()->currentIndex(), int(TResultOptions::Documented));
    // isHidden() tells whether the field itself was hidden. isVisible() would also be false
    // whenever the window around it is not shown, and so would prove nothing.
    QVERIFY(Options().LowEdit()->isHidden());
    QVERIFY(Options().GammaEdit()->isHidden());
    QVERIFY(!Options().LinearFitsBox()->isChecked());
    Options().BrightnessBox()->setCurrentIndex(TResultOptions::Custom);
    QVERIFY(!Options().LowEdit()->isHidden());
    Options().LowEdit()->setValue(120);
    Options().HighEdit()->setValue(1800);
    Options().GammaEdit()->setValue(1.5);
    Options().LinearFitsBox()->setChecked(true);

    // The old windows are destroyed and new ones read the settings file, so the values below can
    // only have come through that file.
    fixture_.OpenWindows();
    QCOMPARE(Options().BrightnessBox()->currentIndex(), int(TResultOptions::Custom));
    QCOMPARE(Options().LowEdit()->value(), 120);
    QCOMPARE(Options().HighEdit()->value(), 1800);
    QCOMPARE(Options().GammaEdit()->value(), 1.5);
    QVERIFY(Options().LinearFitsBox()->isChecked());
  }

  // The documented band flattens these frames and says so after writing its result; the band
  // from the image does not; a custom band gives what the run gives with that band; the
  // checkbox writes the linear result beside the TIFF.
  void theChoiceDrivesTheRun() {
    const QString result = Work(QStringLiteral("results/AverageResult.tif"));
    QCOMPARE(Average(), RunOutcome::Done);
    QVERIFY(QFileInfo::exists(result));
    // This also guards the index below: on any other count the test stops here, before
    // Messages()[0] is read.
    QCOMPARE(fixture_.Messages().Messages().size(), std::size_t(1));
    QVERIFY2(QString::fromStdString(fixture_.Messages().Messages()[0])
                 .endsWith(QStringLiteral("Zkuste jas z obrazku (Brightness: From the image).")),
             fixture_.Messages().Messages()[0].c_str());
    // Kept in memory because the next runs write to the same result path.
    const QByteArray documented = FileBytes(result);
    QVERIFY(!QFileInfo::exists(Work(QStringLiteral("results/AverageResult.fits"))));

    // A new capture starts empty, so the message of the first run does not count against this one.
    NewCapture();
    Options().BrightnessBox()->setCurrentIndex(TResultOptions::FromImage);
    Options().LinearFitsBox()->setChecked(true);
    QCOMPARE(Average(), RunOutcome::Done);
    QCOMPARE(fixture_.Messages().Messages(), std::vector<std::string>{});
    QVERIFY(FileBytes(result) != documented);
    // FITS files are made of 2880-byte blocks and the header takes at least the first, so a larger
    // size shows there is more than a minimal header.
    QVERIFY(QFileInfo(Work(QStringLiteral("results/AverageResult.fits"))).size() > 2880);

    Options().BrightnessBox()->setCurrentIndex(TResultOptions::Custom);
    Options().LowEdit()->setValue(300);
    Options().HighEdit()->setValue(1400);
    Options().GammaEdit()->setValue(1.2);
    Options().LinearFitsBox()->setChecked(false);
    QCOMPARE(Average(), RunOutcome::Done);
    framestack::StackingOptions given;
    // The same band is given to the run directly, without the windows. It writes to its own
    // folder, so both results exist for the byte comparison.
    given.Mode = framestack::BandMode::Custom;
    given.Band = {300, 1400, 1.2};
    framestack::RunObserver observer;
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i)
      frames.push_back(Work(QStringLiteral("frame%1.tif").arg(i)).toStdString());
    QCOMPARE(framestack::StackingRun(frames, framestack::AverageOperation(),
                                     Work(QStringLiteral("given")).toStdString(), observer, given),
             RunOutcome::Done);
    QCOMPARE(FileBytes(result), FileBytes(Work(QStringLiteral("given/AverageResult.tif"))));

    // A band the run cannot take is refused with its message, and nothing is written.
    QFile::remove(result);
    NewCapture();
    // The fields accept the crossed pair; it is the run that refuses it, as 900 < 200 does not
    // hold. The message quotes both numbers.
    Options().LowEdit()->setValue(900);
    Options().HighEdit()->setValue(200);
    QCOMPARE(Average(), RunOutcome::Refused);
    QCOMPARE(fixture_.Messages().Messages(),
             std::vector<std::string>{
                 "Pasmo jasu 900 az 200 neplati: musi platit 0 <= Low < High <= 65535."});
    // The earlier result was removed before this run, so a file here could only have come from the
    // refused one.
    QVERIFY(!QFileInfo::exists(result));
  }
};

QTEST_MAIN(ResultOptionsTest)
#include "ResultOptionsTest.moc"
