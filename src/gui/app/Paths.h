// Paths between Qt's strings and the file system's bytes.
#pragma once

#include <QString>
#include <filesystem>
#include <string>

namespace framestack::gui {

// The path as the core's file routines take it: in the file system's encoding.
std::string LocalPath(const QString& path);

// An output folder setting as a path: relative values are taken against the current folder.
std::filesystem::path ResolveFolder(const QString& value);

}  // namespace framestack::gui
