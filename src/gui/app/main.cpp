// framestack: the desktop program.
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <exception>

#include "gui/app/Forms.h"
#include "gui/app/Language.h"
#include "gui/app/MessageLog.h"
#include "gui/main/FrameTable.h"
#include "gui/main/MainUnit.h"
#include "gui/result/ImageUnit.h"

namespace {

// Hidden option --screenshot FOLDER, for the pictures of the documentation: selects every file
// of the current folder, combines them, and saves the main and the result window as PNG files.
void TakeScreenshotsAfterARun(framestack::gui::TForms& forms, const QString& folder) {
  using framestack::gui::TFrameModel;
  using framestack::gui::TMainForm;
  TMainForm& main = *forms.MainForm;
  // After the run the frames are measured, so the table shows its figures too.
  QObject::connect(&main, &TMainForm::OperationFinished, &main, [&forms] {
    QTimer::singleShot(300, forms.MainForm.get(),
                       [&forms] { forms.MainForm->FrameTable()->Model()->Measure(); });
  });
  QObject::connect(main.FrameTable()->Model(), &TFrameModel::Measured, &main, [&forms, folder] {
    QTimer::singleShot(300, forms.MainForm.get(), [&forms, folder] {
      framestack::gui::TImageForm& result = *forms.ImageForm;
      const QSize shown = result.Image()->size();
      result.ShowPixelAt(QPoint(shown.width() / 2, shown.height() / 2));
      QCoreApplication::processEvents();
      forms.MainForm->grab().save(QDir(folder).filePath(QStringLiteral("main-window.png")));
      result.grab().save(QDir(folder).filePath(QStringLiteral("result-window.png")));
      QApplication::quit();
    });
  });
  QTimer::singleShot(500, &main, [&main] {
    main.FileListBox1()->setCurrentRow(0);
    main.FileListBox1()->selectAll();
    main.ShowFrameTable(true);
    QTimer::singleShot(500, &main, [&main] {
      QPushButton* button =
          main.FileListBox1()->count() >= 8 ? main.SigmaClippingButton() : main.AverageButton();
      button->click();
    });
  });
}

int RunDesktop(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("framestack"));
  QApplication::setApplicationName(QStringLiteral("framestack"));
  framestack::gui::UseLanguage(framestack::gui::ChosenLanguage());
  framestack::gui::InstallMessageBoxHandler();
  framestack::gui::TForms forms = framestack::gui::CreateForms();
  const QStringList arguments = QApplication::arguments();
  const qsizetype screenshot = arguments.indexOf(QStringLiteral("--screenshot"));
  const bool takeScreenshots = screenshot > 0 && screenshot + 1 < arguments.size();
  // The pictures show the folder the program was started in, at the designed places.
  if (!takeScreenshots) forms.RestoreSession();
  forms.MainForm->show();
  if (takeScreenshots)
    TakeScreenshotsAfterARun(forms, QDir(arguments[screenshot + 1]).absolutePath());
  const int status = application.exec();
  if (!takeScreenshots) forms.SaveSession();
  return status;
}

}  // namespace

int main(int argc, char* argv[]) {
  // Whatever escapes becomes a message and status 1, never an abort.
  try {
    return RunDesktop(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Neocekavana chyba.\n");
  }
  return 1;
}
