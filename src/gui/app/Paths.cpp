/*
 * Turns Qt path strings into the encoded byte strings and std::filesystem paths that code outside
 * Qt takes.
 */
#include "gui/app/Paths.h"

#include <QDir>
#include <QFile>

namespace framestack::gui {

std::string LocalPath(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

std::filesystem::path ResolveFolder(const QString& value) {
  return std::filesystem::path(LocalPath(QDir::current().absoluteFilePath(value)));
}

}  // namespace framestack::gui
