// The desktop program's Values, Debayer, rejection and calibration choices: kept in the
// settings file, handed to the run as the command line's options, and what a run does with
// calibration frames; the frame line and the frame table name a frame's colour mosaic.
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QtTest>
#include <fitsio.h>
#include <functional>

#include "../prepare/RawFixtures.h"
#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "core/combine/engine/TunedRejection.h"
#include "core/run/MasterRun.h"
#include "core/run/RunOptions.h"
#include "core/run/StackingRun.h"
#include "gui/main/FrameTable.h"
#include "gui/main/MainUnit.h"
#include "gui/options/FrameGroups.h"
#include "gui/options/ResultOptions.h"
#include "gui/options/RunChoices.h"
#include "gui/result/LinearResult.h"
#include "gui/run/CalibrationStep.h"

using framestack::Rgb16;
using framestack::RunOutcome;
using namespace framestack;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// Finds an entry by its stored data, not its shown text, so a test does not depend on the wording
// of the box. When the value is missing, QVERIFY2 records the failure and returns from Pick alone:
// the box keeps its old entry and the calling test runs on until its next own check.
void Pick(QComboBox* box, const char* stored) {
  const int at = box->findData(QString::fromLatin1(stored));
  QVERIFY2(at >= 0, stored);
  box->setCurrentIndex(at);
}

// The fixed pattern of the sensor the frames come from.
std::uint16_t BiasLevel(int x, int y) { return std::uint16_t(300 + (x * 7 + y * 3) % 200); }

}  // namespace

// Drives the real windows through the fixture: a test sets the choice widgets, then either reads
// back what Main() would hand a run (OperationFor, OptionsFor) or starts a run from its button and
// examines the files it wrote. The two ways meet in aTunedRunIsTheRunOfItsOptions, which compares
// a window run with a direct StackingRun. Only the private slots are tests; Qt Test calls init()
// before and cleanup() after each of them, so each begins with newly opened windows.
class RunChoicesTest : public QObject {
  Q_OBJECT

 private:
  TWindowFixture fixture_;

  // Main() and Choices() ask the fixture at each call. Tests that call OpenWindows() again thus
  // reach the windows open now; a reference kept across that call could belong to the earlier
  // ones.
  TMainForm& Main() { return fixture_.Main(); }
  TRunChoices& Choices() { return *Main().RunChoices(); }
  QString Work(const QString& name = {}) const { return fixture_.Work(name); }

  // Selects the first `frames` rows by position, so the frames meant must come first in the list
  // and there must be at least that many: item() gives null beyond the last row. The list is read
  // anew first, since tests write their frames after the windows are open.
  RunOutcome Run(QPushButton* button, int frames) {
    Main().Refresh();
    Main().FileListBox1()->clearSelection();
    for (int i = 0; i < frames; ++i) Main().FileListBox1()->item(i)->setSelected(true);
    return fixture_.RunFrom(button);
  }

 private slots:
  void initTestCase() { fixture_.InitTestCase(); }
  // A failed QVERIFY returns here before any window is opened, and Qt Test then leaves out the
  // test function itself.
  void init() {
    QVERIFY(fixture_.Init());
    fixture_.OpenWindows();
  }
  void cleanup() { fixture_.Cleanup(); }

  // At first the documented run: its values, RCD for mosaics, the operations' own rules and
  // no calibration. Every choice comes back at the next start.
  void startsDocumentedAndKeepsEveryChoice() {
    const StackingOptions untouched = Main().OptionsFor(SigmaClippingOperation());
    QVERIFY(untouched.Values == SampleDomain::Documented);
    QVERIFY(untouched.Prepare.Debayer == DebayerMethod::Rcd);
    QVERIFY(!untouched.Tuning);
    QVERIFY(!Choices().Calibration().Any());
    // Compares addresses: an operation is identified by its one object, so this shows that the
    // button's own operation runs, not merely one like it.
    QCOMPARE(&Main().OperationFor(SigmaClippingOperation()), &SigmaClippingOperation());
    // The designed window at first; Ctrl+R shows the row, the window growing by its height.
    QVERIFY(Choices().Row()->isHidden());
    const int designed = Main().height();
    Main().ShowRunChoices(true);
    QVERIFY(!Choices().Row()->isHidden());
    QVERIFY(Main().height() > designed);
    Main().ShowRunChoices(false);
    QCOMPARE(Main().height(), designed);

    // From here each choice gets a value other than the one it starts with where that is known
    // from the checks above; a choice that was not stored would come back at its default and be
    // noticed.
    Pick(Choices().ValuesBox(), "physical");
    Pick(Choices().DebayerBox(), "bilinear");
    Pick(Choices().ClippingMethodBox(), "winsorized-sigma-clipping");
    Choices().TuneBox()->setChecked(true);
    Choices().KappaLowEdit()->setValue(2.5);
    Choices().KappaHighEdit()->setValue(3.5);
    Choices().PassesEdit()->setValue(7);
    Choices().ConvergeBox()->setChecked(true);
    Pick(Choices().ScalingBox(), "multiplicative+scale");
    Pick(Choices().EstimatorBox(), "ikss");
    Pick(Choices().WeightsBox(), "noise");
    // The order is that of the group indices: bias, dark, flat, dark-flat, as the checks after the
    // reopening read them. The flats are given as f3, f1, f2 on purpose of order: a list that came
    // back sorted would fail the comparison.
    const QStringList groups[] = {{Work("b1.fits"), Work("b2.fits")},
                                  {Work("dark.fits")},
                                  {Work("f3.fits"), Work("f1.fits"), Work("f2.fits")},
                                  {Work("df1.fits"), Work("df2.fits")}};
    // Reads one entry of `groups` for each index below GroupCount, so a further group needs a
    // further entry in the array.
    for (int g = 0; g < TRunChoices::GroupCount; ++g) Choices().Groups()->SetFiles(g, groups[g]);
    Pick(Choices().DarkScaleBox(), "exposure");
    Choices().CosmeticBox()->setChecked(true);

    // Opening the windows again stands for the next start of the program; everything checked below
    // has to come from the settings.
    fixture_.OpenWindows();
    // A run that is not the documented one shows its choices from the start.
    QVERIFY(!Choices().Row()->isHidden());
    QCOMPARE(Choices().ValuesBox()->currentData().toString(), QStringLiteral("physical"));
    QCOMPARE(Choices().DebayerBox()->currentData().toString(), QStringLiteral("bilinear"));
    QCOMPARE(Choices().ClippingMethodBox()->currentData().toString(),
             QStringLiteral("winsorized-sigma-clipping"));
    QVERIFY(Choices().TuneBox()->isChecked());
    QCOMPARE(Choices().KappaLowEdit()->value(), 2.5);
    QCOMPARE(Choices().KappaHighEdit()->value(), 3.5);
    QCOMPARE(Choices().PassesEdit()->value(), 7);
    QVERIFY(Choices().ConvergeBox()->isChecked());
    // With passes until converged the number has no effect, so its field is disabled, yet the 7
    // entered before is still kept, as the check above shows.
    QVERIFY(!Choices().PassesEdit()->isEnabled());
    QCOMPARE(Choices().ScalingBox()->currentData().toString(),
             QStringLiteral("multiplicative+scale"));
    QCOMPARE(Choices().EstimatorBox()->currentData().toString(), QStringLiteral("ikss"));
    QCOMPARE(Choices().WeightsBox()->currentData().toString(), QStringLiteral("noise"));
    const TCalibrationChoice calibration = Choices().Calibration();
    QCOMPARE(calibration.Bias, groups[0]);
    QCOMPARE(calibration.Dark, groups[1]);
    QCOMPARE(calibration.Flat, groups[2]);
    QCOMPARE(calibration.DarkFlat, groups[3]);
    QCOMPARE(calibration.DarkScale, QStringLiteral("exposure"));
    QVERIFY(calibration.Cosmetic);
  }

  // Each choice as the run's options get it, as the command line's options would set them.
  void eachChoiceReachesTheRunOptions() {
    // One row of the table: `choose` works the widgets, `button` is the operation whose button
    // would be pressed, `runs` the one that must run in its place, and `holds` examines the
    // resulting options. `button` and `runs` differ only where a clipping method is picked for
    // Sigma Clipping.
    const struct Case {
      const char* name;
      const CombineOperation* button;
      std::function<void(TRunChoices&)> choose;
      const CombineOperation* runs;
      std::function<bool(const StackingOptions&)> holds;
    } cases[] = {
        {"values physical", &AverageOperation(),
         [](TRunChoices& c) { Pick(c.ValuesBox(), "physical"); }, &AverageOperation(),
         [](const StackingOptions& o) { return o.Values == SampleDomain::Physical && !o.Tuning; }},
        {"debayer bilinear", &MedianOperation(),
         [](TRunChoices& c) { Pick(c.DebayerBox(), "bilinear"); }, &MedianOperation(),
         [](const StackingOptions& o) {
           // Debayering alone is no tuning: the values stay Documented, unlike in the tuned cases
           // below.
           return o.Prepare.Debayer == DebayerMethod::Bilinear && o.Values == SampleDomain::Documented;
         }},
        {"debayer vng", &AverageOperation(), [](TRunChoices& c) { Pick(c.DebayerBox(), "vng"); },
         &AverageOperation(),
         [](const StackingOptions& o) { return o.Prepare.Debayer == DebayerMethod::Vng; }},
        {"debayer none", &AverageOperation(), [](TRunChoices& c) { Pick(c.DebayerBox(), "none"); },
         &AverageOperation(), [](const StackingOptions& o) { return !o.Prepare.Debayer; }},
        {"kappa and passes", &SigmaClippingOperation(),
         [](TRunChoices& c) {
           c.TuneBox()->setChecked(true);
           c.KappaLowEdit()->setValue(2.5);
           c.KappaHighEdit()->setValue(3.0);
           c.PassesEdit()->setValue(5);
         },
         &SigmaClippingOperation(),
         [](const StackingOptions& o) {
           // The case never touches the Values box, which starts at the documented values: tuning
           // the rejection is what moves the run to Physical.
           return o.Tuning && o.Tuning->Rule.KappaLow == 2.5 && o.Tuning->Rule.KappaHigh == 3.0 &&
                  o.Tuning->Rule.Passes == 5 && o.Values == SampleDomain::Physical;
         }},
        {"passes until converged", &SigmaMedianClippingOperation(),
         [](TRunChoices& c) {
           // The converge box outranks the number of passes: Passes becomes the UntilConverged
           // marker whatever the passes field holds.
           c.TuneBox()->setChecked(true);
           c.ConvergeBox()->setChecked(true);
         },
         &SigmaMedianClippingOperation(),
         [](const StackingOptions& o) { return o.Tuning && o.Tuning->Rule.Passes == UntilConverged; }},
        {"kappa left out: not set while untuned", &SigmaClippingOperation(),
         [](TRunChoices& c) { c.KappaLowEdit()->setValue(4.0); }, &SigmaClippingOperation(),
         [](const StackingOptions& o) { return !o.Tuning && o.Values == SampleDomain::Documented; }},
        {"scaling and weights on Average, no kappa", &AverageOperation(),
         [](TRunChoices& c) {
           // Average rejects nothing, so the 4.0 entered for kappa must not reach the options:
           // KappaLow stays at 1.0, while scaling, estimator and weights, which do apply to an
           // average, are passed on.
           c.TuneBox()->setChecked(true);
           c.KappaLowEdit()->setValue(4.0);
           Pick(c.ScalingBox(), "additive+scale");
           Pick(c.EstimatorBox(), "ikss");
           Pick(c.WeightsBox(), "exposure");
         },
         &AverageOperation(),
         [](const StackingOptions& o) {
           return o.Tuning && o.Tuning->Rule.KappaLow == 1.0 &&
                  o.Tuning->Scaling == FrameScaling::AdditiveScale &&
                  o.Tuning->Estimator == ScaleEstimator::Ikss &&
                  o.Tuning->Weights.Kind == WeightKind::Exposure;
         }},
        {"winsorized: the button's method, the documented rule", &SigmaClippingOperation(),
         [](TRunChoices& c) { Pick(c.ClippingMethodBox(), "winsorized-sigma-clipping"); },
         &WinsorizedSigmaClippingOperation(),
         [](const StackingOptions& o) {
           // The tune box is left unchecked here. Picking another clipping method is enough to
           // give the run a Tuning, which then carries the rule of kappa 1.0 and 3 passes, and
           // Physical values with it.
           return o.Tuning && o.Tuning->Rule.KappaLow == 1.0 && o.Tuning->Rule.Passes == 3 &&
                  o.Values == SampleDomain::Physical;
         }},
        {"linear fit, only for Sigma Clipping", &AverageOperation(),
         [](TRunChoices& c) { Pick(c.ClippingMethodBox(), "linear-fit-clipping"); },
         &AverageOperation(), [](const StackingOptions& o) { return !o.Tuning; }},
        {"linear fit", &SigmaClippingOperation(),
         [](TRunChoices& c) { Pick(c.ClippingMethodBox(), "linear-fit-clipping"); },
         &LinearFitClippingOperation(), [](const StackingOptions& o) { return bool(o.Tuning); }},
    };
    for (const Case& c : cases) {
      // Choices are kept in the settings, so without this the picks of one case would come back in
      // the next. It has to precede OpenWindows(), which brings the stored choices into the
      // widgets.
      QSettings(QStringLiteral("framestack"), QStringLiteral("framestack")).clear();
      fixture_.OpenWindows();
      c.choose(Choices());
      // The button's operation is first turned into the one that runs, and the options are then
      // asked for that one. With Sigma Clipping and winsorized picked, asking for the button's
      // operation would examine options for a method that does not run.
      const CombineOperation& runs = Main().OperationFor(*c.button);
      QVERIFY2(&runs == c.runs, c.name);
      QVERIFY2(c.holds(Main().OptionsFor(runs)), c.name);
      // The command line would not refuse it.
      QVERIFY2(!CheckStackingOptions(runs, Main().OptionsFor(runs)), c.name);
    }
  }

  // A tuned Sigma Clipping run from the window gives what the same options give the run.
  void aTunedRunIsTheRunOfItsOptions() {
    // Eight frames of one gradient, each 11 levels above the one before, with one outlier: column
    // 5 of frame 2 gets 20000 in place of its 22. At x = 5, y = 0 that frame holds 4000 + 200 +
    // 20000 = 24200, and the others 4200 to 4277. The highest value of all is 24770, so nothing
    // wraps in 16 bits.
    for (int i = 0; i < 8; ++i)
      WriteFrame(Work(QStringLiteral("f%1.tif").arg(i)), 24, 20, [i](int x, int y) {
        const auto v = std::uint16_t(4000 + 40 * x + 30 * y + (i == 2 && x == 5 ? 20000 : i * 11));
        return Rgb16{v, v, v};
      });
    Choices().TuneBox()->setChecked(true);
    Choices().KappaLowEdit()->setValue(2.0);
    Choices().KappaHighEdit()->setValue(2.0);
    Choices().ConvergeBox()->setChecked(true);
    QCOMPARE(Run(Main().SigmaClippingButton(), 8), RunOutcome::Done);

    // The window's choices written out by hand. What is not set here keeps its default, so the
    // test also shows that the widgets left alone stand for those defaults. Values has to be set
    // as well, because the window turns to Physical when tuned and a bare StackingOptions does
    // not.
    StackingOptions given;
    TunedRejection tuning;
    tuning.Rule.KappaLow = tuning.Rule.KappaHigh = 2.0;
    tuning.Rule.Passes = UntilConverged;
    given.Tuning = tuning;
    given.Values = SampleDomain::Physical;
    RunObserver quiet;
    std::vector<std::string> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(Work(QStringLiteral("f%1.tif").arg(i)).toStdString());
    // Gets the same frames in the same order as the list, but its own folder, so that the two
    // results of the same name lie side by side instead of one replacing the other.
    QCOMPARE(StackingRun(frames, SigmaClippingOperation(), Work("given").toStdString(), quiet, given),
             RunOutcome::Done);
    QFile mine(Work("results/SigmaClippingResult.tif")), theirs(Work("given/SigmaClippingResult.tif"));
    QVERIFY(mine.open(QIODevice::ReadOnly) && theirs.open(QIODevice::ReadOnly));
    // Compares whole files, byte for byte, so a difference in the TIFF's tags fails as well as one
    // in its pixels.
    QVERIFY(mine.readAll() == theirs.readAll());
  }

  // Lights with the sensor's bias pattern and a folder of bias frames: the combine of the
  // calibrated lights is the light level alone, for the bias given as a folder of frames or
  // as the master file made from them.
  void calibrationFramesCalibrateTheRun() {
    // The bias frames get a folder of their own: Run() selects by position, and a b0.tif beside
    // the lights would come before light0.tif.
    QDir().mkpath(Work("bias"));
    for (int i = 0; i < 3; ++i) {
      WriteFrame(Work(QStringLiteral("light%1.tif").arg(i)), 30, 20, [](int x, int y) {
        // The level 2000 plus the pattern: at x = 3, y = 2 the pattern is 300 + 27 = 327, the
        // light 2327 and each bias frame 327, which leaves 2000. The pattern runs from 300 to 499,
        // so an uncalibrated light would miss the check by hundreds of levels.
        const auto v = std::uint16_t(2000 + BiasLevel(x, y));
        return Rgb16{v, v, v};
      });
      WriteFrame(Work(QStringLiteral("bias/b%1.tif").arg(i)), 30, 20, [](int x, int y) {
        const auto v = BiasLevel(x, y);
        return Rgb16{v, v, v};
      });
    }
    // The checks read the linear result, AverageResult.fits, whose samples can be compared with
    // the light level directly.
    Main().ResultOptions()->LinearFitsBox()->setChecked(true);
    const QString masterFile = Work("master-bias.fits");
    {
      // Makes the master with the core's own MasterRun, from the same folder that the first pass
      // of the loop below gives as frames. Both ways must therefore lead to the same light level.
      MasterRunOptions options;
      options.Output = masterFile.toStdString();
      RunObserver quiet;
      QCOMPARE(MasterRun(GroupFrames(Work("bias")), options, quiet), RunOutcome::Done);
    }
    for (const QString& bias : {Work("bias"), masterFile}) {
      // SetFiles replaces the group's list, so the second pass calibrates with the master file
      // alone and not with the folder as well.
      Choices().Groups()->SetFiles(TRunChoices::Bias, {bias});
      // Without this, a second pass that wrote no linear result would load the first pass's file
      // and pass.
      QFile::remove(Work("results/AverageResult.fits"));
      QCOMPARE(Run(Main().AverageButton(), 3), RunOutcome::Done);
      const auto linear = TLinearResult::Load(Work("results/AverageResult.fits").toStdString());
      QVERIFY(linear);
      QCOMPARE(linear->Width(), 30);
      for (int y = 0; y < linear->Height(); ++y)
        for (int x = 0; x < linear->Width(); ++x)
          QVERIFY2(std::abs(linear->Linear(x, y, 0) - 2000.0f) < 0.01f,
                   qPrintable(QStringLiteral("%1 at %2, %3").arg(linear->Linear(x, y, 0)).arg(x).arg(y)));
    }
    // The result may not replace a light: checked against the lights, not their calibrated
    // copies, and nothing is calibrated.
    Main().SetResultsFolder(Work());
    // With the results folder now the work folder, Average would write AverageResult.tif there.
    // This copy of a light puts a frame at exactly that path, and the helper selects it as one of
    // the inputs.
    QFile::copy(Work("light0.tif"), Work("AverageResult.tif"));
    NewCaptureAndRun();
  }

  // FITS lights, which the combine calibrates as it reads them (no calibrated copies): the
  // same light level alone, the bias made from a folder of FITS frames.
  void fitsLightsAreCalibratedAsTheyAreRead() {
    // CFITSIO calls do nothing once `status` holds an error, so the single check at the end covers
    // them all. A failure there returns only from this lambda; the test itself goes on.
    const auto writeFits = [](const QString& path, int level) {
      fitsfile* file = nullptr;
      int status = 0;
      long axes[2] = {30, 20};
      fits_create_diskfile(&file, QFile::encodeName(path).constData(), &status);
      fits_create_img(file, USHORT_IMG, 2, axes, &status);
      std::vector<std::uint16_t> samples(30 * 20);
      for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x)
          samples[std::size_t(y) * 30 + std::size_t(x)] = std::uint16_t(level + BiasLevel(x, y));
      fits_write_img(file, TUSHORT, 1, long(samples.size()), samples.data(), &status);
      fits_close_file(file, &status);
      QCOMPARE(status, 0);
    };
    QDir().mkpath(Work("bias"));
    for (int i = 0; i < 3; ++i) {
      writeFits(Work(QStringLiteral("light%1.fits").arg(i)), 2000);
      // Level 0 leaves the pattern alone, which is what a bias frame is here. Lights and bias are
      // written in the same row order, so the pattern cancels pixel for pixel however the rows are
      // later shown.
      writeFits(Work(QStringLiteral("bias/b%1.fits").arg(i)), 0);
    }
    Main().ResultOptions()->LinearFitsBox()->setChecked(true);
    Choices().Groups()->Add(TRunChoices::Bias, {Work("bias")});
    QCOMPARE(Run(Main().AverageButton(), 3), RunOutcome::Done);
    const auto linear = TLinearResult::Load(Work("results/AverageResult.fits").toStdString());
    QVERIFY(linear);
    QCOMPARE(linear->Width(), 30);
    for (int y = 0; y < linear->Height(); ++y)
      for (int x = 0; x < linear->Width(); ++x)
        QVERIFY2(linear->Linear(x, y, 0) == 2000.0f,
                 qPrintable(QStringLiteral("%1 at %2, %3").arg(linear->Linear(x, y, 0)).arg(x).arg(y)));
  }

  // The frame line and the frame table name a mosaic frame's pattern, as info does: at the
  // top left pixel as the frame is shown (FITS rows go bottom up, so RGGB shows as GBRG).
  void framesNameTheirMosaic() {
    {
      // The 12 rows are stored bottom up, so the top row as shown is file row 11. In RGGB the odd
      // rows read G B and the even ones R G; from the top the pattern is therefore G B over R G,
      // the GBRG expected below. With an odd number of rows the top row would be an even one and
      // the name would stay RGGB.
      fitsfile* file = nullptr;
      int status = 0;
      long axes[2] = {16, 12};
      fits_create_diskfile(&file, QFile::encodeName(Work("mosaic.fits")).constData(), &status);
      fits_create_img(file, USHORT_IMG, 2, axes, &status);
      // Writable arrays rather than literals, since CFITSIO takes the value to write through a
      // non-const pointer.
      char key[] = "BAYERPAT", pattern[] = "RGGB";
      fits_write_key(file, TSTRING, key, pattern, nullptr, &status);
      std::vector<std::uint16_t> samples(16 * 12, 1000);
      fits_write_img(file, TUSHORT, 1, long(samples.size()), samples.data(), &status);
      fits_close_file(file, &status);
      QCOMPARE(status, 0);
    }
    WriteFrame(Work("grey.tif"), 16, 12, [](int, int) { return Rgb16{1000, 1000, 1000}; });
    Main().Refresh();
    // A grey frame leaves the documented window as designed.
    QVERIFY(Choices().Row()->isHidden());
    // The list is in order of name: grey.tif is row 0, mosaic.fits row 1, and raw.dng, written
    // later, row 2. The wait for the frame's name comes before the check that "Bayer" is absent,
    // because a label not yet updated would lack that word too.
    SelectRows(*Main().FileListBox1(), {0});
    QVERIFY(QTest::qWaitFor(
        [&] { return Main().FrameInfoLabel()->text().contains(QStringLiteral("grey")); }, 10000));
    QVERIFY(!Main().FrameInfoLabel()->text().contains(QStringLiteral("Bayer")));
    QVERIFY(Choices().Row()->isHidden());
    SelectRows(*Main().FileListBox1(), {1});
    QVERIFY(QTest::qWaitFor([&] { return Main().FrameInfoLabel()->text().contains("mosaic"); }, 10000));
    QVERIFY2(Main().FrameInfoLabel()->text().endsWith(QStringLiteral(", Bayer GBRG")),
             qPrintable(Main().FrameInfoLabel()->text()));
    // A colour camera's frame brings its debayering into sight, beside Values; the menu's
    // check follows, so one toggle of it hides the row again.
    QVERIFY(!Choices().Row()->isHidden());
    // The box must be a child of the row itself: one that sat elsewhere could stay out of sight
    // although the row is shown.
    QCOMPARE(Choices().DebayerBox()->parentWidget(), Choices().Row());
    QCOMPARE(Choices().ValuesBox()->parentWidget(), Choices().Row());
    // Found by its object name, so renaming the action makes this null; the check tests the
    // pointer first.
    auto* shown = Main().findChild<QAction*>(QStringLiteral("RunChoicesAction"));
    QVERIFY(shown && shown->isChecked());
    shown->toggle();
    QVERIFY(Choices().Row()->isHidden());
    // Toggles back, so that the menu's check and the row are both on again before the table is
    // looked at.
    shown->toggle();
    Main().ShowFrameTable(true);
    TFrameModel& model = *Main().FrameTable()->Model();
    // A row can be in the model before its frame has been read, so the wait is for Described and
    // not just for a row; Type is examined only after that. Row 0 is the selected mosaic frame,
    // although grey.tif comes first in the file list.
    QVERIFY(QTest::qWaitFor([&] { return !model.Rows().empty() && model.Rows()[0].Described; }, 10000));
    QVERIFY2(model.Rows()[0].Type.endsWith(QStringLiteral("Bayer GBRG")), qPrintable(model.Rows()[0].Type));

    // A camera's raw file (the library takes none this small as 16 x 12): its pattern as the
    // file declares it.
    const std::uint8_t rggb[4] = {0, 1, 1, 2};
    testing::WriteDng(QFile::encodeName(Work("raw.dng")).toStdString(), 96, 64,
                      std::vector<std::uint16_t>(96 * 64, 1000), rggb, 0, 4095);
    Main().ShowFrameTable(false);
    Main().Refresh();
    SelectRows(*Main().FileListBox1(), {2});
    QVERIFY(QTest::qWaitFor(
        [&] { return Main().FrameInfoLabel()->text().contains(QStringLiteral("raw")); }, 10000));
    QVERIFY2(Main().FrameInfoLabel()->text().endsWith(QStringLiteral(", Bayer RGGB")),
             qPrintable(Main().FrameInfoLabel()->text()));
  }

 private:
  // Expects a refusal: the run must end as Refused, leave a message and not touch the file it
  // would have replaced. Needs the results folder set to the work folder and AverageResult.tif
  // present there, as its caller arranges.
  void NewCaptureAndRun() {
    fixture_.NewCapture();
    // The file's bytes before the run. If it can't be opened this is an empty array; a file still
    // missing afterwards then fails at the open, not at the comparison.
    const QByteArray before = [&] {
      QFile f(Work("AverageResult.tif"));
      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    Main().Refresh();
    Main().FileListBox1()->clearSelection();
    for (int i = 0; i < Main().FileListBox1()->count(); ++i) {
      QListWidgetItem* item = Main().FileListBox1()->item(i);
      // Selects by name and not through Run(), whose choice by position would not fit here:
      // AverageResult.tif comes ahead of the lights, and master-bias.fits in the same folder must
      // stay out.
      if (item->text().startsWith(QStringLiteral("light")) ||
          item->text() == QStringLiteral("AverageResult.tif"))
        item->setSelected(true);
    }
    QCOMPARE(fixture_.RunFrom(Main().AverageButton()), RunOutcome::Refused);
    QVERIFY(!fixture_.Messages().Messages().empty());
    QFile f(Work("AverageResult.tif"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Refused alone would not show that nothing was written; the unchanged bytes do.
    QVERIFY(f.readAll() == before);
  }
};

// Supplies main() with a QApplication, which the widgets need, and runs the slots. The moc output
// is included below because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(RunChoicesTest)
#include "RunChoicesTest.moc"
