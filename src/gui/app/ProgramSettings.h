// The desktop program's settings file (~/.config/framestack/framestack.conf).
#pragma once

#include <QSettings>
#include <QString>

namespace framestack::gui {

inline QSettings ProgramSettings() {
  return QSettings(QStringLiteral("framestack"), QStringLiteral("framestack"));
}

// The folder the main window showed last; the next start opens it again.
inline QString LastFolderKey() {
  return QStringLiteral("LastFolder");
}

}  // namespace framestack::gui
