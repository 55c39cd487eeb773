/*
 * Keeps a fixed set of threads and runs loops on them, with the calling thread working as thread
 * 0. A loop is described in the shared state and published by raising a generation counter under
 * the mutex; sleeping workers see the new number, take ranges from an atomic counter and report
 * back through a pending count. The caller returns only when that count is zero, then rethrows the
 * first exception a body threw. The state describes one loop at a time, so calls on the same pool
 * must not overlap or nest.
 */
#include "core/WorkerPool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace framestack {

// The affinity mask counts the processors this process may use, which can be fewer than the
// machine has. hardware_concurrency may return 0 when unknown, hence the floor of 1.
int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable start;
  std::condition_variable done;
  std::vector<std::thread> workers;
  bool stopping = false;
  std::uint64_t generation = 0;
  // The loop in progress.
  const std::function<void(std::int64_t, std::int64_t, int)>* body = nullptr;
  std::int64_t count = 0;
  std::int64_t chunk = 1;
  int participants = 1;
  int pending = 0;  // workers of this loop still running
  std::atomic<std::int64_t> next{0};
  std::exception_ptr failure;

  const std::function<void(int)>* eachThread = nullptr;

  // eachThread, when set, selects one call per thread over shared ranges. An exception is kept
  // only if it is the first, and the remaining ranges still run.
  void RunRanges(int thread) {
    if (eachThread) {
      try {
        (*eachThread)(thread);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      return;
    }
    for (;;) {
      // With count 10 and chunk 4 the threads draw 0, 4, 8 and 12: the third range is cut to
      // 8..10, and 12 ends the loop for its thread.
      std::int64_t begin = next.fetch_add(chunk);
      if (begin >= count) return;
      try {
        (*body)(begin, std::min(count, begin + chunk), thread);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }

  // Comparing generations means a worker that reaches the wait after the notification still finds
  // its loop.
  void WorkerLoop(int thread) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      start.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      // Workers beyond the participants were not counted in pending, so they must not reach the
      // decrement.
      if (thread >= participants) continue;
      lock.unlock();
      RunRanges(thread);
      lock.lock();
      if (--pending == 0) done.notify_one();
    }
  }
};

// The caller is one of the threads, so 4 threads start 3 workers. A negative creatableWorkers sets
// no cap; with 2, the third creation fails and Threads() gives 3.
WorkerPool::WorkerPool(int threads, int creatableWorkers)
    : state_(std::make_unique<State>()), requested_(std::max(1, threads)) {
  state_->workers.reserve(std::size_t(requested_ - 1));
  for (int t = 1; t < requested_; ++t) {
    try {
      if (creatableWorkers >= 0 && t > creatableWorkers)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      state_->workers.emplace_back([this, t] { state_->WorkerLoop(t); });
    } catch (const std::exception&) {
      break;  // the loops run on the threads that exist
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    // Set under the mutex so that a worker about to sleep cannot miss it. The joins must finish
    // before state_ is freed.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->start.notify_all();
  for (std::thread& w : state_->workers) w.join();
}

int WorkerPool::Threads() const {
  return int(state_->workers.size()) + 1;
}

void WorkerPool::ParallelFor(std::int64_t count, std::int64_t chunk, int maxThreads,
                             const std::function<void(std::int64_t, std::int64_t, int)>& body) {
  if (count <= 0) return;
  State& s = *state_;
  chunk = std::max<std::int64_t>(1, chunk);
  // Never more threads than ranges: count 10 and chunk 4 make 3 ranges, so at most 3 threads.
  // maxThreads must be at least 1, as clamp needs its upper bound not below its lower.
  const int threads = int(
      std::clamp<std::int64_t>((count + chunk - 1) / chunk, 1, std::min(maxThreads, Threads())));
  s.body = &body;
  s.eachThread = nullptr;
  s.count = count;
  s.chunk = chunk;
  s.failure = nullptr;
  s.next.store(0);
  if (threads > 1) {
    // The fields written above reach the workers through this mutex, so they must be set before
    // the generation is raised.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.participants = threads;
    s.pending = threads - 1;
    ++s.generation;
  }
  if (threads > 1) s.start.notify_all();
  s.RunRanges(0);
  if (threads > 1) {
    // Waits even after a failure, because workers still use body, which belongs to the caller.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.done.wait(lock, [&] { return s.pending == 0; });
  }
  std::exception_ptr failure = s.failure;
  s.failure = nullptr;
  if (failure) std::rethrow_exception(failure);
}

// Calls body exactly once on each thread, with indices 0 to Threads() - 1.
void WorkerPool::ForEachThread(const std::function<void(int)>& body) {
  State& s = *state_;
  const int threads = Threads();
  s.eachThread = &body;
  s.failure = nullptr;
  if (threads > 1) {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.participants = threads;
    s.pending = threads - 1;
    ++s.generation;
  }
  if (threads > 1) s.start.notify_all();
  s.RunRanges(0);
  if (threads > 1) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.done.wait(lock, [&] { return s.pending == 0; });
  }
  // RunRanges tests this pointer first, so it must not outlast the call.
  s.eachThread = nullptr;
  std::exception_ptr failure = s.failure;
  s.failure = nullptr;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace framestack
