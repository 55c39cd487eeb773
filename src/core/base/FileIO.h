// A read-only file of bytes with positioned reads; every failure is an IoError naming the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace framestack {

// Writes all bytes to fd, going on after interrupted or short writes; 0 when done, else the
// errno of the failed write (ENOSPC for a write that made no progress).
int WriteAll(int fd, const void* data, std::size_t bytes);

class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::int64_t Size() const { return size_; }
  // Reads exactly count bytes at offset; a short read is an IoError.
  void ReadAt(std::int64_t offset, void* destination, std::size_t count) const;
  // Reads up to count bytes at offset; returns how many were read.
  std::size_t ReadSomeAt(std::int64_t offset, void* destination, std::size_t count) const;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::int64_t size_ = 0;
};

}  // namespace framestack
