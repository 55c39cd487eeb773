// The desktop program's settings file (~/.config/framestack/framestack.conf).
#pragma once

#include <QSettings>
#include <QString>

namespace framestack::gui {

inline QSettings ProgramSettings() {
  return QSettings(QStringLiteral("framestack"), QStringLiteral("framestack"));
}

}  // namespace framestack::gui
