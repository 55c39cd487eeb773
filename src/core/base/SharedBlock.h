// A block of mapped memory, page aligned: the bytes a decoder child handed back (memory it
// shared with this process) or fresh zero pages of this process alone. Released with its last
// owner; shared memory goes back to the kept mappings (see TakeKeptMapping) when there is room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace framestack {

// A mapping of shared memory a decoder child wrote into, kept when its block went so that the
// next decoding writes into pages that already exist (nothing allocated, cleared or given
// back a frame). A kept mapping is never forked into a child but the one it is lent to.
struct KeptMapping {
  void* data = nullptr;
  std::size_t capacity = 0;  // bytes mapped
};

class SharedBlock {
 public:
  // Takes over a mapping of bytes at data (munmap'd when the block goes).
  SharedBlock(void* data, std::size_t bytes) : data_(static_cast<std::uint8_t*>(data)), bytes_(bytes), mapped_(bytes) {}
  ~SharedBlock();
  SharedBlock(const SharedBlock&) = delete;
  SharedBlock& operator=(const SharedBlock&) = delete;

  // Fresh zero pages of this process (nullptr when they cannot be mapped).
  static std::shared_ptr<SharedBlock> Fresh(std::size_t bytes);
  // The first bytes of a mapping of shared memory (bytes <= mapping.capacity), kept for
  // another decoding when the block goes.
  static std::shared_ptr<SharedBlock> Kept(KeptMapping mapping, std::size_t bytes);

  std::uint8_t* Data() const { return data_; }
  std::size_t Size() const { return bytes_; }

  // How often each 16-bit value occurs among the block's samples as its decoder handed them
  // back (65536 entries), when the decoder counted them; nullptr when not.
  using SampleCounts = std::vector<std::uint32_t>;
  const std::shared_ptr<const SampleCounts>& Counts() const { return counts_; }
  void SetCounts(std::shared_ptr<const SampleCounts> counts) { counts_ = std::move(counts); }

 private:
  std::uint8_t* data_;
  std::size_t bytes_;
  std::size_t mapped_;
  bool keep_ = false;
  std::shared_ptr<const SampleCounts> counts_;
};

// The largest kept mapping, taken out of the kept ones (data nullptr when none is kept).
KeptMapping TakeKeptMapping();
// Keeps a mapping for another decoding, or unmaps it when the kept ones hold enough.
void KeepMapping(KeptMapping mapping);
// The bytes the kept mappings hold at most between decodings.
inline constexpr std::size_t kKeptMappingBytes = std::size_t(256) << 20;

}  // namespace framestack
