// The core's messages as plain message boxes.
#pragma once

#include <QString>

namespace framestack::gui {

// Routes ShowMessage to plain message boxes, shown by the GUI thread whatever thread asks.
void InstallMessageBoxHandler();

// A plain message box with text, modal for the user but without a nested event loop.
void ShowMessageBox(const QString& text);

}  // namespace framestack::gui
