/*
 * Splits paths at the last slash and upper-cases ASCII letters only, leaving other bytes alone.
 */
#include "core/base/Paths.h"

namespace framestack {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

std::string UpperAscii(std::string text) {
  for (char& c : text) c = UpperAscii(c);
  return text;
}

std::string UpperExtension(const std::string& fileName) {
  auto slash = fileName.find_last_of('/');
  auto dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/c" has no extension, while "a/c.tif"
  // gives ".TIF".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return UpperAscii(fileName.substr(dot));
}

std::string BareName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  // The slash is kept, so folder plus bare name gives the path again.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace framestack
