// framestack: the desktop program.
#include <QApplication>

#include "gui/MainUnit.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QApplication::setOrganizationName(QStringLiteral("framestack"));
  QApplication::setApplicationName(QStringLiteral("framestack"));
  // Installed before the forms are created, so a message raised while they are built is already
  // routed to the GUI thread.
  framestack::gui::InstallMessageBoxHandler();
  framestack::gui::TForms forms = framestack::gui::CreateForms();
  forms.MainForm->show();
  return application.exec();
}
