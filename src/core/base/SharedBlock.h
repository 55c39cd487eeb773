// A block of mapped memory, page aligned: the bytes a decoder child handed back (memory it
// shared with this process) or fresh zero pages of this process alone. Released with its last
// owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace framestack {

class SharedBlock {
 public:
  // Takes over a mapping of bytes at data (munmap'd when the block goes).
  SharedBlock(void* data, std::size_t bytes) : data_(static_cast<std::uint8_t*>(data)), bytes_(bytes) {}
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  // Fresh zero pages of this process (nullptr when they cannot be mapped).
  static std::shared_ptr<SharedBlock> Fresh(std::size_t bytes);

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return bytes_; }

 private:
  std::uint8_t* data_;
  std::size_t bytes_;
};

}  // namespace framestack
