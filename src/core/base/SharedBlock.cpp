#include "core/base/SharedBlock.h"

#include <sys/mman.h>

namespace framestack {

SharedBlock::~SharedBlock() {
  if (data_ && bytes_) munmap(data_, bytes_);
}

std::shared_ptr<SharedBlock> SharedBlock::Fresh(std::size_t bytes) {
  if (bytes == 0) return std::make_shared<SharedBlock>(nullptr, 0);
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  return std::make_shared<SharedBlock>(p, bytes);
}

}  // namespace framestack
