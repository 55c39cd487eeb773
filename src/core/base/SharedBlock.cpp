/*
 * Hands out page-aligned mapped memory and recycles shared mappings through one process-wide list
 * behind a mutex. A block from Fresh is unmapped when its last owner lets go. One from Kept passes
 * its mapping to KeepMapping instead, and TakeKeptMapping can then lend it out again.
 */
#include "core/base/SharedBlock.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace framestack {

namespace {

struct Kept {
  std::mutex mutex;
  std::vector<KeptMapping> mappings;
  std::size_t bytes = 0;
};

Kept& KeptMappings() {
  // Never destroyed: a frame's block may go after the program's statics have.
  static Kept* kept = new Kept;
  return *kept;
}

}  // namespace

SharedBlock::~SharedBlock() {
  if (!data_ || !mapped_) return;
  if (keep_) {
    KeepMapping({data_, mapped_});
  } else {
    munmap(data_, mapped_);
  }
}

std::shared_ptr<SharedBlock> SharedBlock::Fresh(std::size_t bytes) {
  // mmap refuses a length of 0, so an empty request gets a block with null data; a null result
  // means only that mapping failed.
  if (bytes == 0) return std::make_shared<SharedBlock>(nullptr, 0);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::make_shared<SharedBlock>(p, bytes);
}

std::shared_ptr<SharedBlock> SharedBlock::Kept(KeptMapping mapping, std::size_t bytes) {
  auto block = std::make_shared<SharedBlock>(mapping.data, mapping.capacity);
  // Only the visible size shrinks; mapped_ keeps the full capacity, which the destructor hands
  // back.
  block->bytes_ = std::min(bytes, mapping.capacity);
  block->keep_ = true;
  return block;
}

KeptMapping TakeKeptMapping() {
  Kept& kept = KeptMappings();
  const std::lock_guard<std::mutex> lock(kept.mutex);
  if (kept.mappings.empty()) return {};
  const auto largest = std::max_element(
      kept.mappings.begin(), kept.mappings.end(),
      [](const KeptMapping& a, const KeptMapping& b) { return a.capacity < b.capacity; });
  const KeptMapping taken = *largest;
  kept.mappings.erase(largest);
  kept.bytes -= taken.capacity;
  return taken;
}

void KeepMapping(KeptMapping mapping) {
  if (!mapping.data || !mapping.capacity) return;
  {
    Kept& kept = KeptMappings();
    const std::lock_guard<std::mutex> lock(kept.mutex);
    // With 200 MiB already kept, a 60 MiB mapping would pass the 256 MiB limit and is unmapped
    // below, outside the lock.
    if (kept.bytes + mapping.capacity <= kKeptMappingBytes) {
      kept.mappings.push_back(mapping);
      kept.bytes += mapping.capacity;
      return;
    }
  }
  munmap(mapping.data, mapping.capacity);
}

}  // namespace framestack
