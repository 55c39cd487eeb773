/*
 * Works out, from the process's soft descriptor limit and the entries of /proc/self/fd, how many
 * reading threads and permanently open frames a run can afford. Both answers start from the room
 * left at the moment of the call, so files opened between two calls lower the second one.
 */
#include "core/combine/read/DescriptorBudget.h"

#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace framestack {
namespace {

// Descriptors open now, counted from /proc; 0 when it cannot be read.
std::size_t OpenDescriptors() {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++count;
  return ec ? 0 : count;
}

}  // namespace

std::size_t DescriptorRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const std::size_t soft = std::size_t(limit.rlim_cur);
  return soft - std::min(soft, OpenDescriptors());
}

int ThreadsWithinDescriptors(int threads) {
  const std::size_t room = DescriptorRoom();
  const std::size_t fit =
      room > ReservedDescriptors ? (room - ReservedDescriptors) / DescriptorsPerThread : 1;
  return int(std::clamp<std::size_t>(fit, 1, std::size_t(std::max(1, threads))));
}

std::size_t OpenFramePoolSize(int threads) {
  const std::size_t room = DescriptorRoom();
  // With 1000 descriptors left and 8 threads, 20 are set aside and (1000 - 20) / 4 = 245 frames
  // may stay open.
  const std::size_t others = std::size_t(threads) * DescriptorsPerThread + ReservedDescriptors;
  return std::min<std::size_t>(MostOpenFrames, room > others ? (room - others) / 4 : 0);
}

}  // namespace framestack
