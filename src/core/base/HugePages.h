// Large frame buffers backed by huge pages where the kernel offers them: a worker's buffers
// for one 3000 x 2000 frame are some 80 MB, otherwise twenty thousand page faults a frame.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace framestack {

// Asks the kernel to back the whole 2 MB pages within [data, data + bytes) with huge pages
// (Linux's transparent huge pages, where enabled for the asking). Only a hint: it changes no
// value and does nothing elsewhere. Useful only before the memory is first written.
void AdviseHugePages(void* data, std::size_t bytes);

// Makes v hold n elements; when it has to grow, the new block is advised before its elements
// are made. The elements are then all value-initialised; when it does not have to grow, the
// first n are kept as they were (resize).
template <class T>
void ResizeLarge(std::vector<T>& v, std::size_t n) {
  if (v.capacity() < n) {
    std::vector<T> fresh;
    fresh.reserve(n);
    AdviseHugePages(fresh.data(), n * sizeof(T));
    fresh.resize(n);
    v = std::move(fresh);
    return;
  }
  v.resize(n);
}

}  // namespace framestack
