#include "gui/app/MessageBoxes.h"

#include <QApplication>
#include <QMessageBox>

#include "core/base/Messages.h"

namespace framestack::gui {

void ShowMessageBox(const QString& text) {
  auto* box = new QMessageBox(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                              QMessageBox::Ok);
  box->setObjectName(QStringLiteral("MessageBox"));
  box->setAttribute(Qt::WA_DeleteOnClose);
  // Modal for the user, but without a nested event loop: the run's updates keep arriving.
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
}

void InstallMessageBoxHandler() {
  SetMessageHandler([](const std::string& text) {
    const QString message = QString::fromStdString(text);
    QMetaObject::invokeMethod(
        qApp, [message] { ShowMessageBox(message); }, Qt::QueuedConnection);
  });
}

}  // namespace framestack::gui
