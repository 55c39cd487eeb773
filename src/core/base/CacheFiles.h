// The run's own scratch files: written whole in one go, and the free space checked before a
// series of them is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace framestack {

// The free space of folder's file system, as an unprivileged writer may use it; the largest
// number when it cannot be asked.
std::uint64_t FreeSpaceOf(const std::filesystem::path& folder);

// What replaces FreeSpaceOf in tests; empty: the real one.
using FreeSpaceFunction = std::function<std::uint64_t(const std::filesystem::path&)>;

// bytes in whole megabytes, rounded up, as the refusals give them.
std::string MegabytesText(std::uint64_t bytes);

// Creates (or truncates) path, mode 0600, and writes bytes of data; throws IoError naming
// path.
void WriteCacheFile(const std::string& path, const std::uint8_t* data, std::size_t bytes);

}  // namespace framestack
