#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/WorkerPool.h"

namespace framestack {
namespace {

TEST(WorkerPool, EveryIndexOnceOnTheAllowedThreads) {
  WorkerPool pool(6);
  struct Case {
    std::int64_t count, chunk;
    int maxThreads;
  } cases[] = {{1, 1, 6}, {1000, 7, 6}, {1000, 256, 3}, {5, 100, 6}, {97, 1, 1}, {0, 1, 6}};
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::atomic<int>> seen(std::size_t(c.count));
      std::atomic<int> highestThread{0};
      pool.ParallelFor(c.count, c.chunk, c.maxThreads, [&](std::int64_t b, std::int64_t e, int t) {
        EXPECT_LE(e - b, c.chunk);
        for (std::int64_t i = b; i < e; ++i) seen[std::size_t(i)]++;
        int h = highestThread.load();
        while (t > h && !highestThread.compare_exchange_weak(h, t)) {
        }
      });
      for (std::int64_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[std::size_t(i)].load(), 1) << i;
      EXPECT_LT(highestThread.load(), c.maxThreads);
    }
  }
}

TEST(WorkerPool, RethrowsWhatABodyThrewAndStaysUsable) {
  WorkerPool pool(4);
  EXPECT_THROW(pool.ParallelFor(100, 1, 4,
                                [](std::int64_t b, std::int64_t, int) {
                                  if (b == 57) throw std::runtime_error("57");
                                }),
               std::runtime_error);
  std::atomic<std::int64_t> sum{0};
  pool.ParallelFor(100, 3, 4, [&](std::int64_t b, std::int64_t e, int) {
    for (std::int64_t i = b; i < e; ++i) sum += i;
  });
  EXPECT_EQ(sum.load(), 4950);
}

}  // namespace
}  // namespace framestack
