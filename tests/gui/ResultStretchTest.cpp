// The result window's histogram: the run's result held before its tone step, re-toned from it
// when the band's points move, exactly as a run with that band tones it.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QtTest>
#include <fitsio.h>

#include "GuiTestSupport.h"
#include "core/base/Messages.h"
#include "core/combine/reduce/CombineOperation.h"
#include "core/run/StackingRun.h"
#include "core/write/TIFFWriter.h"
#include "gui/app/Forms.h"
#include "gui/main/MainUnit.h"
#include "gui/options/ResultOptions.h"
#include "gui/result/HistogramPanel.h"
#include "gui/result/ImageUnit.h"
#include "gui/result/LinearResult.h"

using framestack::Rgb16;
using framestack::RunOutcome;
using framestack::ToneBand;
using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

// Width and height differ, so a mix-up of x and y, or of the row length, would show in the
// comparisons.
constexpr int kW = 37;
constexpr int kH = 29;

Rgb16 Sample(int x, int y, int frame) {
  // v stays between 400 and 20399, which keeps green below 10600 and blue above 600 for the nine
  // frames used at most, so no sample wraps. Pixel (10, 4) of frame 0 has 10 * 131 + 4 * 71 =
  // 1594, so red is 1994, green 997 + 300 = 1297 and blue 21000 - 1994 + 10 = 19016.
  const auto v = static_cast<std::uint16_t>(400 + (x * 131 + y * 71 + frame * 977) % 20000);
  return {v, static_cast<std::uint16_t>(v / 2 + 300 + 7 * frame),
          static_cast<std::uint16_t>(21000 - v + x)};
}

QByteArray FileBytes(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// The colours alone: painting may swap a picture's byte order for the screen's.
QImage Pixels(const QImage& picture) {
  // This format has eight bits per channel, so pictures compared through it are equal or different
  // at that depth.
  return picture.convertToFormat(QImage::Format_RGB32);
}

// Adds nothing to RunObserver: the reference run needs an observer, and this one has no tie to the
// windows.
class NoWindows : public framestack::RunObserver {};

const framestack::CombineOperation* OperationNamed(const QString& name) {
  for (const framestack::CombineOperation* op :
       {&framestack::AverageOperation(), &framestack::MedianOperation(),
        &framestack::SigmaClippingOperation()})
    if (QString::fromLatin1(op->Name) == name) return op;
  // Null for a name outside the three operations above; the caller checks it before use.
  return nullptr;
}

}  // namespace

// A test writes its series, runs it through the window, waits for the held linear result and then
// works on that. RunWithBand sends the same frames through a run outside the windows, so the two
// outputs can be compared.
class ResultStretchTest : public QObject {
  Q_OBJECT

 private:
  TWindowFixture fixture_;
  // The paths of the series written last, in frame order; WriteSeries refills it and RunWithBand
  // takes its input from it.
  std::vector<std::string> frames_;

  TMainForm& Main() { return fixture_.Main(); }
  TImageForm& Result() { return *fixture_.Forms().ImageForm; }
  QString Work(const QString& name = {}) const { return fixture_.Work(name); }

  void WriteSeries(int count, bool grey) {
    frames_.clear();
    for (int i = 0; i < count; ++i) {
      const QString path = Work(QStringLiteral("frame%1.tif").arg(i));
      if (grey) {
        // A grey frame uses the red sample alone as its single channel, so tests on grey series
        // compute what they expect from Sample(...).R.
        std::vector<std::uint16_t> samples(std::size_t(kW) * kH);
        for (int y = 0; y < kH; ++y)
          for (int x = 0; x < kW; ++x) samples[std::size_t(y) * kW + x] = Sample(x, y, i).R;
        framestack::SaveGreyImageToTIFF(samples.data(), kW, kH,
                                        QFile::encodeName(path).toStdString());
      } else {
        WriteFrame(path, kW, kH, [i](int x, int y) { return Sample(x, y, i); });
      }
      frames_.push_back(QFile::encodeName(path).toStdString());
    }
    // The windows list the folder as they open.
    fixture_.OpenWindows();
  }

  // Selects the first rows of the list, so frames must not exceed the number of files the series
  // has written.
  RunOutcome Click(QPushButton* button, int frames) {
    Main().FileListBox1()->clearSelection();
    for (int i = 0; i < frames; ++i) Main().FileListBox1()->item(i)->setSelected(true);
    return fixture_.RunFrom(button, 30000);
  }

  // What a run with band (the command line's tone step) writes for the same frames.
  QByteArray RunWithBand(const framestack::CombineOperation& op, const ToneBand& band) {
    // A folder of its own keeps the reference from overwriting the result the window's run wrote
    // under the same file name.
    const QString folder = Work(QStringLiteral("reference"));
    QDir().mkpath(folder);
    framestack::StackingOptions options;
    options.Mode = framestack::BandMode::Custom;
    options.Band = band;
    NoWindows quiet;
    // A run that does not end in Done gives empty bytes, which the caller rules out before
    // comparing.
    if (framestack::StackingRun(frames_, op, QFile::encodeName(folder).toStdString(), quiet,
                                options) != RunOutcome::Done)
      return {};
    return FileBytes(QDir(folder).filePath(QString::fromLatin1(op.ResultFileName)));
  }

 private slots:
  void initTestCase() { fixture_.InitTestCase(); }
  void init() { QVERIFY(fixture_.Init()); }
  void cleanup() { fixture_.Cleanup(); }

  // The held result, toned for the run's band, is the run's TIFF byte for byte; dragged to
  // another band, it is what a run with that band writes.
  void retoneEqualsARunWithTheBand_data() {
    QTest::addColumn<QString>("method");
    QTest::addColumn<int>("frames");
    QTest::addColumn<bool>("grey");
    QTest::addColumn<int>("brightness");
    // Between them the rows cover grey and colour, the fixed band and the one from the image, and
    // three combining methods, each with its own number of frames.
    QTest::newRow("average, colour, documented band") << "Average" << 3 << false
                                                      << int(TResultOptions::Documented);
    QTest::newRow("average, grey, band from the image") << "Average" << 3 << true
                                                        << int(TResultOptions::FromImage);
    QTest::newRow("median of four, colour, from the image") << "Median" << 4 << false
                                                            << int(TResultOptions::FromImage);
    QTest::newRow("sigma clipping of nine, grey, documented")
        << "Sigma Clipping" << 9 << true << int(TResultOptions::Documented);
  }
  void retoneEqualsARunWithTheBand() {
    QFETCH(QString, method);
    QFETCH(int, frames);
    QFETCH(bool, grey);
    QFETCH(int, brightness);
    WriteSeries(frames, grey);
    // This has to follow WriteSeries, which opens the windows anew; before it there is no box to
    // set.
    Main().ResultOptions()->BrightnessBox()->setCurrentIndex(brightness);
    const framestack::CombineOperation* op = OperationNamed(method);
    QVERIFY(op);
    QPushButton* button = method == "Average"          ? Main().AverageButton()
                          : method == "Median"         ? Main().MedianButton()
                          : method == "Sigma Clipping" ? Main().SigmaClippingButton()
                                                       : nullptr;
    QVERIFY(button);
    QCOMPARE(Click(button, frames), RunOutcome::Done);
    // Polls, because the held result may reach the result window only after the operation has
    // reported its end.
    QTRY_VERIFY(Result().LinearResult() != nullptr);
    QVERIFY(Result().Histogram()->isVisible());
    QVERIFY(Result().SaveAsButton()->isEnabled());
    QCOMPARE(Result().LinearResult()->Channels(), grey ? 1 : 3);
    const QString runResult = QDir(Main().ResultsFolder()).filePath(op->ResultFileName);
    // No linear FITS was asked for: none is left beside the result.
    QVERIFY(!QFile::exists(QDir(Main().ResultsFolder()).filePath("average.fits")));

    const QString asRun = Work("as-run.tif");
    QCOMPARE(Result().SaveAs(asRun), QString());
    // absoluteFilePath resolves a relative results folder against the current folder, which is the
    // test's work folder, and leaves an absolute path as it is. The band has not been touched yet,
    // so the saved file must equal the run's own.
    QCOMPARE(FileBytes(asRun), FileBytes(QDir::current().absoluteFilePath(runResult)));
    if (brightness == int(TResultOptions::FromImage))
      QVERIFY(Result().Histogram()->BandLabel()->text().contains("from the image"));

    // Drag the black point up and the white point down on the histogram.
    THistogramView* view = Result().Histogram()->View();
    // A copy from before the drags: it gives the places to press and the values to compare with
    // afterwards.
    const ToneBand before = view->Band();
    const int y = view->height() / 2;
    // The press has to land on the black point, so its x comes from the view's own mapping of Low;
    // the drag then goes 20 pixels to the right.
    QTest::mousePress(view, Qt::LeftButton, {}, {view->XOfValue(before.Low), y});
    QTest::mouseMove(view, {view->XOfValue(before.Low) + 20, y});
    QTest::mouseRelease(view, Qt::LeftButton, {}, {view->XOfValue(before.Low) + 20, y});
    QTest::mousePress(view, Qt::LeftButton, {}, {view->XOfValue(before.High), y});
    // No move is sent for the white point: the release 30 pixels to the left has to count as the
    // end of the drag by itself.
    QTest::mouseRelease(view, Qt::LeftButton, {}, {view->XOfValue(before.High) - 30, y});
    const ToneBand dragged = view->Band();
    QVERIFY(dragged.Low > before.Low);
    QVERIFY(dragged.High < before.High);
    // Moving the two end points must leave the midtone as it was.
    QCOMPARE(dragged.Midtone, before.Midtone);

    const QImage shown = Result().Image()->Picture();
    const std::vector<Rgb16> toned = Result().LinearResult()->Tone(dragged);
    // Pixel (5, 7) is at index 7 * 37 + 5 = 264. The shift takes the 16-bit value to the eight
    // bits red() returns, so 0x1234 would show as 0x12.
    QCOMPARE(shown.pixelColor(5, 7).red(), toned[7 * kW + 5].R >> 8);
    const QString stretched = Work("stretched.tif");
    QCOMPARE(Result().SaveAs(stretched), QString());
    // The reference is computed from the original frames with the dragged band, so equality shows
    // that toning the held result loses nothing against a full run.
    const QByteArray reference = RunWithBand(*op, dragged);
    QVERIFY(!reference.isEmpty());
    QVERIFY(FileBytes(stretched) == reference);
  }

  // The mid point moves the gamma of a gamma band; the picture follows the drag.
  void theMidPointSetsTheGamma() {
    WriteSeries(3, false);
    QCOMPARE(Click(Main().AverageButton(), 3), RunOutcome::Done);
    QTRY_VERIFY(Result().LinearResult() != nullptr);
    THistogramView* view = Result().Histogram()->View();
    const ToneBand before = view->Band();
    const QImage was = Result().Image()->Picture();
    // The mid point lies at a share of the way from Low to High: with a share of 0.5, a band from
    // 1000 to 5000 would have it at 3000. The view then turns that value into a pixel column.
    const int mid = view->XOfValue(before.Low + THistogramView::MidShare(before) *
                                                    (before.High - before.Low));
    const int y = view->height() / 2;
    QTest::mousePress(view, Qt::LeftButton, {}, {mid, y});
    QTest::mouseRelease(view, Qt::LeftButton, {}, {mid + 15, y});
    const ToneBand after = view->Band();
    QCOMPARE(after.Low, before.Low);
    QCOMPARE(after.High, before.High);
    // Dragging the mid point to the right lowers the gamma, while both end points stay exactly
    // where they were.
    QVERIFY(after.Gamma < before.Gamma);
    QVERIFY(Pixels(Result().Image()->Picture()) != Pixels(was));
    Result().Histogram()->Reset();
    // Reset brings back the gamma the band had before the drag, and the picture has to follow it
    // back.
    QCOMPARE(view->Band().Gamma, before.Gamma);
    QVERIFY(Pixels(Result().Image()->Picture()) == Pixels(was));
  }

  // Under the cursor: the pixel's place, its linear value and its toned value.
  void theCursorNamesThePixel() {
    WriteSeries(3, true);
    QCOMPARE(Click(Main().AverageButton(), 3), RunOutcome::Done);
    QTRY_VERIFY(Result().LinearResult() != nullptr);
    // At actual size a widget position is the picture's own pixel, so {10, 4} below means x 10, y
    // 4.
    Result().ActualSize();
    Result().ShowPixelAt({10, 4});
    const TLinearResult& linear = *Result().LinearResult();
    // The mean of the three frames' samples, exactly.
    double sum = 0;
    // The three samples are 1994, 2971 and 3948; they add up to 8913, so the mean is 2971.
    for (int f = 0; f < 3; ++f) sum += Sample(10, 4, f).R;
    // The expected mean goes through float to get the same rounding as the held value; a mean that
    // does not fit a float exactly would otherwise differ.
    QCOMPARE(double(linear.Linear(10, 4, 0)), double(float(sum / 3)));
    const Rgb16 toned = linear.Tone(Result().Histogram()->Band())[4 * kW + 10];
    QCOMPARE(Result().CursorLabel()->text(),
             QStringLiteral("x 10, y 4: linear %1, toned %2")
                 .arg(QString::number(linear.Linear(10, 4, 0), 'f', 2))
                 .arg(toned.R));
    // Column 42 lies beyond the last one, 36, so the label has to be emptied and not keep the
    // previous pixel.
    Result().ShowPixelAt({kW + 5, 4});
    QCOMPARE(Result().CursorLabel()->text(), QString());
  }

  // Save as writes the current stretch as FITS and PNG too, the same pixels as the TIFF.
  void savesFitsAndPngOfTheStretch() {
    WriteSeries(3, false);
    QCOMPARE(Click(Main().AverageButton(), 3), RunOutcome::Done);
    QTRY_VERIFY(Result().LinearResult() != nullptr);
    const ToneBand band{1500, 16000, 1.7, 0.0};
    Result().Histogram()->SetBand(band);
    // Both files are checked against this one toning, which ties the PNG and the FITS to the same
    // pixels.
    const std::vector<Rgb16> toned = Result().LinearResult()->Tone(band);

    QCOMPARE(Result().SaveAs(Work("s.png")), QString());
    const QImage png(Work("s.png"));
    // A depth of 64 means four channels of 16 bits, so the PNG has not been cut down to eight bits
    // per sample.
    QCOMPARE(png.depth(), 64);
    const QRgba64 at = png.pixelColor(3, 2).rgba64();
    // Pixel (3, 2) is at index 2 * 37 + 3 = 77.
    QCOMPARE(at.red(), toned[2 * kW + 3].R);
    QCOMPARE(at.blue(), toned[2 * kW + 3].B);

    QCOMPARE(Result().SaveAs(Work("s.fits")), QString());
    fitsfile* file = nullptr;
    int status = 0;
    // The diskfile variant takes the path literally; the ordinary open call would read brackets
    // and similar signs in a name as its extended syntax.
    fits_open_diskfile(&file, QFile::encodeName(Work("s.fits")).constData(), READONLY, &status);
    QCOMPARE(status, 0);
    // The first stored row is the picture's bottom row; plane 3 is blue.
    long first[3] = {4, 1, 3};
    unsigned short value = 0;
    int anyNull = 0;
    // FITS coordinates count from 1, so column 4 is x = 3. TUSHORT makes the library deliver the
    // sample as an unsigned 16-bit value.
    fits_read_pix(file, TUSHORT, first, 1, nullptr, &value, &anyNull, &status);
    // The status runs through both calls and keeps an earlier error, so the one check after
    // closing covers the read as well.
    fits_close_file(file, &status);
    QCOMPARE(status, 0);
    // The bottom row is y = 28, so the index is 28 * 37 + 3 = 1039.
    QCOMPARE(value, toned[std::size_t(kH - 1) * kW + 3].B);
  }

  // A new run leaves nothing of the held result: no histogram, nothing to save.
  void aNewRunLetsTheHeldResultGo() {
    WriteSeries(3, false);
    QCOMPARE(Click(Main().AverageButton(), 3), RunOutcome::Done);
    QTRY_VERIFY(Result().LinearResult() != nullptr);
    // Called directly, so the emptied state can be checked without a second run putting a new
    // result in its place.
    Result().ResetForRun();
    QVERIFY(Result().LinearResult() == nullptr);
    QVERIFY(Result().Histogram()->isHidden());
    QVERIFY(!Result().SaveAsButton()->isEnabled());
  }
};

QTEST_MAIN(ResultStretchTest)
#include "ResultStretchTest.moc"
