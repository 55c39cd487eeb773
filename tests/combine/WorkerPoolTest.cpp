/*
 * Checks that a pool's loops hand out each index exactly once and that a loop over its threads
 * reaches each thread once. The loop bodies run concurrently, so they record into atomics, which
 * the test reads after the call returns. Failures are provoked by a throwing body, then the same
 * pool runs a second loop to show it still works.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/base/WorkerPool.h"

namespace framestack {
namespace {

TEST(WorkerPool, EveryIndexOnceOnTheAllowedThreads) {
  WorkerPool pool(6);
  // The edges are a chunk larger than the count (5 with 100), a single allowed thread, and a count
  // of 0, where no index may be visited.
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
        // Keeps the maximum without a lock: a failed exchange reloads h, so the loop ends once h
        // has reached t or t is stored.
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
                                  // With chunks of 1, index 57 begins a chunk of its own, so
                                  // exactly one body throws.
                                  if (b == 57) throw std::runtime_error("57");
                                }),
               std::runtime_error);
  std::atomic<std::int64_t> sum{0};
  pool.ParallelFor(100, 3, 4, [&](std::int64_t b, std::int64_t e, int) {
    for (std::int64_t i = b; i < e; ++i) sum += i;
  });
  EXPECT_EQ(sum.load(), 4950);
}

// Threads that cannot be created: the pool runs on those it has, down to the calling
// thread alone, and every loop still covers every index.
TEST(WorkerPool, RunsOnTheThreadsItCouldCreate) {
  struct Case {
    // The calling thread counts too: threads is the smaller of asked and creatable + 1, so 8 asked
    // with 3 creatable gives 4.
    int asked, creatable, threads;
  } cases[] = {{8, 0, 1}, {8, 3, 4}, {8, 7, 8}, {8, 100, 8}, {1, 0, 1}};
  for (const Case& c : cases) {
    WorkerPool pool(c.asked, c.creatable);
    EXPECT_EQ(pool.Threads(), c.threads) << c.asked << " asked, " << c.creatable;
    EXPECT_EQ(pool.RequestedThreads(), c.asked);
    std::vector<std::atomic<int>> seen(500);
    pool.ParallelFor(500, 3, c.asked, [&](std::int64_t b, std::int64_t e, int t) {
      EXPECT_LT(t, c.threads);
      for (std::int64_t i = b; i < e; ++i) seen[std::size_t(i)]++;
    });
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
    std::vector<std::atomic<int>> ran(std::size_t(c.threads));
    // at() throws on a thread number outside the expected range instead of writing past the
    // vector.
    pool.ForEachThread([&](int t) { ran.at(std::size_t(t))++; });
    for (const auto& r : ran) EXPECT_EQ(r.load(), 1);
  }
}

TEST(WorkerPool, ForEachThreadRethrowsAndStaysUsable) {
  WorkerPool pool(4);
  EXPECT_THROW(pool.ForEachThread([](int t) {
    if (t == 2) throw std::runtime_error("2");
  }),
               std::runtime_error);
  std::atomic<int> sum{0};
  pool.ForEachThread([&](int t) { sum += t; });
  EXPECT_EQ(sum.load(), 0 + 1 + 2 + 3);
}

}  // namespace
}  // namespace framestack
