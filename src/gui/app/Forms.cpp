/*
 * Owns the three windows, links the main one to the other two and carries window places from
 * session to session. CreateForms() comes first, then RestoreSession(); SaveSession() needs the
 * windows still alive to ask them for their geometry.
 */
#include "gui/app/Forms.h"

#include <QFileInfo>
#include <QSettings>

#include "gui/app/ProgramSettings.h"
#include "gui/main/MainUnit.h"
#include "gui/progress/ProgressUnit.h"
#include "gui/result/ImageUnit.h"

namespace framestack::gui {

// Defined here because unique_ptr needs the complete window classes to delete them.
TForms::TForms() = default;
TForms::TForms(TForms&&) noexcept = default;
TForms::~TForms() {
  // The main window waits for a run still going, which still reports to the other two.
  MainForm.reset();
}

namespace {

QList<QWidget*> Windows(const TForms& forms) {
  return {forms.MainForm.get(), forms.ProgressForm.get(), forms.ImageForm.get()};
}

// ProgressForm gives Windows/ProgressForm, so renaming an object loses its stored place.
QString PlacementKey(const QWidget* window) {
  return QStringLiteral("Windows/") + window->objectName();
}

}  // namespace

void TForms::RestoreSession() {
  QSettings settings = ProgramSettings();
  for (QWidget* window : Windows(*this)) {
    const QByteArray placement = settings.value(PlacementKey(window)).toByteArray();
    if (window && !placement.isEmpty()) window->restoreGeometry(placement);
  }
  const QString folder = settings.value(LastFolderKey()).toString();
  // The folder may have been deleted or unmounted since.
  if (MainForm && !folder.isEmpty() && QFileInfo(folder).isDir()) MainForm->ChangeFolder(folder);
}

void TForms::SaveSession() const {
  QSettings settings = ProgramSettings();
  for (QWidget* window : Windows(*this)) {
    if (window) settings.setValue(PlacementKey(window), window->saveGeometry());
  }
}

TForms CreateForms() {
  TForms forms;
  forms.MainForm = std::make_unique<TMainForm>();
  forms.ProgressForm = std::make_unique<TProgressForm>();
  forms.ImageForm = std::make_unique<TImageForm>();
  // Plain pointers to heap objects, which stay valid when forms is moved out.
  forms.MainForm->UseWindows(forms.ProgressForm.get(), forms.ImageForm.get());
  return forms;
}

}  // namespace framestack::gui
