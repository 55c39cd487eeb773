/*
 * Reads regular files at given offsets and writes whole buffers to a descriptor, carrying on after
 * interrupted or partial transfers. Reads use pread, so they neither depend on nor move a file
 * position.
 */
#include "core/base/FileIO.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/Messages.h"
#include "core/base/Paths.h"

namespace framestack {

InputFile::InputFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    // Saved first, since building the message may change errno.
    const int error = errno;
    throw IoError(Text(Msg::FileCannotOpen, BareName(path), SystemErrorText(error)));
  }
  struct stat info {};
  // The descriptor is closed by hand because the destructor does not run when a constructor
  // throws.
  if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd_);
    throw IoError(Text(Msg::FileNotRegular, BareName(path)));
  }
  size_ = info.st_size;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t InputFile::ReadSomeAt(std::int64_t offset, void* destination, std::size_t count) const {
  auto* out = static_cast<std::uint8_t*>(destination);
  std::size_t done = 0;
  while (done < count) {
    ssize_t got = ::pread(fd_, out + done, count - done, off_t(offset + std::int64_t(done)));
    if (got < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      throw IoError(Text(Msg::FileCannotRead, BareName(path_), SystemErrorText(error)));
    }
    // Zero means the end of the file: the caller gets a smaller count, not an error.
    if (got == 0) break;
    done += std::size_t(got);
  }
  return done;
}

void InputFile::ReadAt(std::int64_t offset, void* destination, std::size_t count) const {
  // The message names the end of the wanted range: offset 100 with count 50 reports byte 150.
  if (offset < 0 || ReadSomeAt(offset, destination, count) != count) {
    throw IoError(Text(Msg::FileEndsBeforeByte, BareName(path_), offset + std::int64_t(count)));
  }
}

int WriteAll(int fd, const void* data, std::size_t bytes) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (bytes > 0) {
    const ssize_t done = ::write(fd, p, bytes);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that makes no progress would loop forever.
    if (done == 0) return ENOSPC;
    p += done;
    bytes -= std::size_t(done);
  }
  return 0;
}

}  // namespace framestack
