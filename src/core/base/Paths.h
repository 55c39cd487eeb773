// Small helpers on file names and ASCII text shared by the readers, the runs and the front ends.
#pragma once

#include <string>

namespace framestack {

// ASCII letters a-z in upper case; every other byte unchanged (names are not locale text).
char UpperAscii(char c);
std::string UpperAscii(std::string text);

// Upper-case extension from the last dot, dot included; empty when there is no dot.
std::string UpperExtension(const std::string& fileName);
// File name without its folder.
std::string BareName(const std::string& path);
// Folder part of a path, its final '/' included; empty for a bare name (the current folder).
std::string FolderOf(const std::string& path);

}  // namespace framestack
