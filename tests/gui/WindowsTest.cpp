// The three windows without a run: start-up, controls, folder and file lists, the hint,
// Cancel, settings and message boxes.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

#include "GuiTestSupport.h"
#include "core/Messages.h"
#include "gui/ImageUnit.h"
#include "gui/MainUnit.h"
#include "gui/ProgressUnit.h"

using namespace framestack::gui;
using namespace framestack::gui::test;

namespace {

void Touch(const QString& path) {
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
}

QStringList Texts(const QListWidget& list) {
  QStringList texts;
  for (int i = 0; i < list.count(); ++i) texts << list.item(i)->text();
  return texts;
}

}  // namespace

class WindowsTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir settingsDir_;
  QString startFolder_;

 private slots:
  void initTestCase() {
    IsolateSettings(settingsDir_.path());
    startFolder_ = QDir::currentPath();
  }
  void cleanup() {
    QDir::setCurrent(startFolder_);
    CloseMessageBoxes();
    CancelRequested = false;
  }

  void startUpCreatesThreeWindowsTheLastTwoHidden() {
    TForms forms = CreateForms();
    QVERIFY(forms.MainForm && forms.ProgressForm && forms.ImageForm);
    QVERIFY(!forms.ProgressForm->isVisible());
    QVERIFY(!forms.ImageForm->isVisible());
    QCOMPARE(forms.MainForm->windowTitle(), QStringLiteral("MainForm"));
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
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // Only a running event loop ends on its last window; the guard ends it otherwise.
    bool guardFired = false;
    QTimer::singleShot(0, forms.MainForm.get(), [&] { forms.MainForm->close(); });
    QTimer::singleShot(5000, qApp, [&] {
      guardFired = true;
      QCoreApplication::quit();
    });
    QCoreApplication::exec();
    QCOMPARE(lastClosed.count(), 1);
    QVERIFY(!guardFired);
  }

  void controlsCarryTheirNamesKindsTextsAndPlaces_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("drives") << "DriveComboBox1"
                            << "QComboBox"
                            << "" << QRect(64, 48, 185, 22);
    QTest::newRow("folders") << "DirectoryListBox1"
                             << "QListWidget"
                             << "" << QRect(40, 80, 233, 241);
    QTest::newRow("files") << "FileListBox1"
                           << "QListWidget"
                           << "" << QRect(288, 80, 233, 241);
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
      if (!control) control = form->findChild<QWidget*>(name);
    }
    QVERIFY2(control, qPrintable(name));
    QVERIFY(control->inherits(kind.toLatin1()));
    if (auto* button = qobject_cast<QPushButton*>(control)) QCOMPARE(button->text(), text);
    QCOMPARE(control->geometry(), geometry);
  }

  // Designed for a narrower font: a button may grow to show its whole text, but the row keeps
  // its order, its line and the lists' width.
  void buttonsStandInOneRowFromNormaliseToAverage() {
    TForms forms = CreateForms();
    TMainForm& main = *forms.MainForm;
    const struct {
      QPushButton* button;
      QString text;
      int designedWidth;
    } row[] = {{main.NormaliseButton(), "Normalise", 75},
               {main.SigmaMedianClippingButton(), "Sigma Median Clipping", 123},
               {main.SigmaClippingButton(), "Sigma Clipping", 83},
               {main.MedianButton(), "Median", 75},
               {main.AverageButton(), "Average", 75}};
    int left = 40;
    for (const auto& r : row) {
      const QRect g = r.button->geometry();
      QCOMPARE(r.button->text(), r.text);
      QCOMPARE(g.top(), 336);
      QCOMPARE(g.height(), 25);
      QVERIFY(g.left() >= left);
      QVERIFY(g.width() >= r.designedWidth);
      QVERIFY2(g.width() >= r.button->sizeHint().width(), qPrintable(r.text));
      left = g.right() + 1;
    }
    QCOMPARE(row[0].button->x(), 40);
    QVERIFY(left <= 521 + 1);
  }

  void tabOrderFollowsTheListsThenTheButtons() {
    TForms forms = CreateForms();
    TMainForm& main = *forms.MainForm;
    const QList<QWidget*> expected = {main.DriveComboBox1(),
                                      main.DirectoryListBox1(),
                                      main.FileListBox1(),
                                      main.AverageButton(),
                                      main.MedianButton(),
                                      main.SigmaClippingButton(),
                                      main.SigmaMedianClippingButton(),
                                      main.NormaliseButton()};
    QStringList order;
    QWidget* widget = expected.front();
    do {
      if (expected.contains(widget)) order << widget->objectName();
      widget = widget->nextInFocusChain();
    } while (widget != expected.front());
    QStringList names;
    for (QWidget* w : expected) names << w->objectName();
    QCOMPARE(order, names);
  }

  void progressWindowStaysOnTopWithAPercentageGauge() {
    TForms forms = CreateForms();
    TProgressForm& progress = *forms.ProgressForm;
    QVERIFY(progress.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(progress.Gauge()->minimum(), 0);
    QCOMPARE(progress.Gauge()->maximum(), 100);
    QCOMPARE(progress.Gauge()->value(), 0);
    progress.Gauge()->setValue(37);
    QCOMPARE(progress.Gauge()->text(), QStringLiteral("37%"));
  }

  void cancelSetsTheFlagAndNothingElse() {
    TForms forms = CreateForms();
    forms.ProgressForm->show();
    CancelRequested = false;
    QTest::mouseClick(forms.ProgressForm->CancelButton(), Qt::LeftButton);
    QVERIFY(CancelRequested.load());
    QVERIFY(forms.ProgressForm->isVisible());
  }

  void fileListShowsEveryFileSortedByNameAndNoFolders() {
    QTemporaryDir folder;
    for (const char* name : {"m31.fits", "b.TIF", "notes.txt", "a.png", "C.bmp"}) {
      Touch(folder.filePath(QString::fromLatin1(name)));
    }
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("subfolder")));
    TMainForm main;
    main.ChangeFolder(folder.path());
    QCOMPARE(QDir::currentPath(), QDir(folder.path()).canonicalPath());
    QCOMPARE(Texts(*main.FileListBox1()),
             QStringList({"a.png", "b.TIF", "C.bmp", "m31.fits", "notes.txt"}));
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
    emit folders.itemActivated(night.front());
    QCOMPARE(QDir::currentPath(), QDir(folder.filePath("night1")).canonicalPath());
    QCOMPARE(Texts(*main.FileListBox1()), QStringList({"frame.tif"}));

    emit folders.itemActivated(folders.item(0));  // ".."
    QCOMPARE(QDir::currentPath(), QDir(folder.path()).canonicalPath());
    QCOMPARE(Texts(*main.FileListBox1()), QStringList());
  }

  void driveSelectorListsMountedVolumesAndShowsTheCurrentOne() {
    TMainForm main;
    const QString root = VolumeRootOf(QDir::currentPath());
    QVERIFY(main.DriveComboBox1()->count() >= 1);
    QVERIFY(main.DriveComboBox1()->findData(root) >= 0);
    QCOMPARE(main.DriveComboBox1()->currentData().toString(), root);
  }

  void fileListHint_data() {
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("hint");
    QTest::newRow("over the third file") << 5 << "third"
                                         << "frame3.tif";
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
    QVERIFY(QTest::qWaitForWindowExposed(&main));
    QListWidget& list = *main.FileListBox1();
    QPoint point(20, 5);
    if (where == "third") point = list.visualItemRect(list.item(2)).center();
    if (where == "below") {
      point = QPoint(20, list.visualItemRect(list.item(files - 1)).bottom() + 40);
      QVERIFY(list.viewport()->rect().contains(point));
      QVERIFY(!list.indexAt(point).isValid());
    }
    QCOMPARE(FileListHint(list, point), hint);

    // The same through the mouse: the hint follows it.
    list.setToolTip(QStringLiteral("stale"));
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
    SelectRows(*main.FileListBox1(), {3, 0, 2});
    QCOMPARE(main.SelectedFileNames(), (std::vector<std::string>{"a.tif", "c.tif", "d.tif"}));
  }

  void messagesFromAWorkerThreadAppearAsPlainBoxes() {
    InstallMessageBoxHandler();
    std::thread worker([] { framestack::ShowMessage("Oznacte prosim alespon dva soubory."); });
    worker.join();
    framestack::SetMessageHandler({});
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
      QSettings settings(QStringLiteral("framestack"), QStringLiteral("framestack"));
      settings.clear();
    }
    {
      TMainForm main;
      QCOMPARE(main.ResultsFolder(), QStringLiteral("results"));
      QCOMPARE(main.NormalisedFolder(), QStringLiteral("normalised"));
      main.SetResultsFolder(QStringLiteral("/data/stacks"));
      main.ResultsFolderEdit()->setText(QStringLiteral("flat"));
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
    const std::filesystem::path current = QFile::encodeName(QDir::currentPath()).toStdString();
    QCOMPARE(ResolveFolder("results"), current / "results");
    QCOMPARE(ResolveFolder("/srv/out"), std::filesystem::path("/srv/out"));
  }

  void resultWindowScrollsAnImageLargerThanItself() {
    TForms forms = CreateForms();
    TImageForm& result = *forms.ImageForm;
    result.ShowForRun(3000, 2000);
    QVERIFY(QTest::qWaitForWindowExposed(&result));
    QCOMPARE(result.Image()->size(), QSize(3000, 2000));
    QCOMPARE(result.Image()->Picture().size(), QSize(3000, 2000));
    QVERIFY(result.ScrollBox()->horizontalScrollBar()->maximum() > 0);
    QVERIFY(result.ScrollBox()->verticalScrollBar()->maximum() > 0);
  }

  void stripsAreDrawnFromTheirBlueGreenRedBytes() {
    TImageForm result;
    result.ShowForRun(4, 3);
    // One row of 4 pixels at row 1: the run's high bytes, blue first.
    QImage rows(4, 1, QImage::Format_BGR888);
    const uchar bgr[] = {0x78, 0x34, 0x12, 0, 0, 0, 0xFF, 0x80, 0x01, 9, 8, 7};
    std::memcpy(rows.scanLine(0), bgr, sizeof bgr);
    result.Image()->DrawRows(1, rows);
    const QImage& picture = result.Image()->Picture();
    QCOMPARE(picture.pixel(0, 1), qRgb(0x12, 0x34, 0x78));
    QCOMPARE(picture.pixel(2, 1), qRgb(0x01, 0x80, 0xFF));
    QCOMPARE(picture.pixel(3, 1), qRgb(7, 8, 9));
    QCOMPARE(picture.pixel(0, 0), qRgb(0, 0, 0));
    QCOMPARE(picture.pixel(0, 2), qRgb(0, 0, 0));
  }
};

QTEST_MAIN(WindowsTest)
#include "WindowsTest.moc"
