/*
 * Writes a buffer to a file, turning each failure into an IoError with the system's error text,
 * and offers helpers for free space and megabyte counts.
 */
#include "core/base/CacheFiles.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/base/FileIO.h"
#include "core/base/Messages.h"

namespace framestack {

std::uint64_t FreeSpaceOf(const std::filesystem::path& folder) {
  struct statvfs info {};
  if (::statvfs(folder.c_str(), &info) != 0) return std::numeric_limits<std::uint64_t>::max();
  // f_bavail counts blocks of f_frsize bytes, not f_bsize; both are widened before multiplying.
  return std::uint64_t(info.f_bavail) * std::uint64_t(info.f_frsize);
}

std::string MegabytesText(std::uint64_t bytes) {
  // 0 gives 0, 1 gives 1, 1048577 gives 2.
  return std::to_string((bytes + 1024 * 1024 - 1) / (1024 * 1024));
}

void WriteCacheFile(const std::string& path, const std::uint8_t* data, std::size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw IoError(Text(Msg::CacheCannotCreate, path, SystemErrorText(errno)));
  if (const int error = WriteAll(fd, data, bytes); error != 0) {
    ::close(fd);
    // Uses the code WriteAll returned, since close may have changed errno.
    throw IoError(Text(Msg::CacheCannotWrite, path, SystemErrorText(error)));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0)
    throw IoError(Text(Msg::CacheCannotWrite, path, SystemErrorText(errno)));
}

}  // namespace framestack
