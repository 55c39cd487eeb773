#include "core/base/WorkerPool.h"

#include <limits.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace framestack {
namespace {

// The workers' stack. The default (the stack limit, often 8 MiB) lets a few dozen threads fill
// a limited address space; the loops keep their data on the heap and need a few kilobytes of
// stack (the deepest, the decoders and the FFT, well under 256 KiB), so 1 MiB leaves room.
// The sanitizers' instrumented frames are several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kWorkerStackBytes = std::size_t(8) << 20;
#else
constexpr std::size_t kWorkerStackBytes = std::size_t(1) << 20;
#endif

// Under a limit on the address space, the allocator's per-thread arenas (each reserving 64 MiB
// of addresses, used or not) would take it all long before the memory is used: a few dozen
// threads and no allocation succeeds. There, the threads share a few arenas, which costs
// little as the loops allocate their buffers once per run.
void FitArenasToAddressLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
    constexpr rlim_t kArenaBytes = rlim_t(64) << 20;
    // A quarter of the address space at most for the arenas' reservations.
    const rlim_t arenas = std::max<rlim_t>(1, limit.rlim_cur / (4 * kArenaBytes));
    mallopt(M_ARENA_MAX, int(std::min<rlim_t>(arenas, 1024)));
  });
}

}  // namespace

std::size_t WorkerStackBytes() {
  return std::max<std::size_t>(kWorkerStackBytes, PTHREAD_STACK_MIN);
}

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
  std::vector<pthread_t> workers;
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

  struct Start {
    State* state;
    int thread;
  };

  static void* Run(void* start) {
    const std::unique_ptr<Start> owned(static_cast<Start*>(start));
    owned->state->WorkerLoop(owned->thread);
    return nullptr;
  }

  // Runs the loop set up in body or eachThread on the calling thread and threads - 1 workers,
  // waits for them, and passes on the first failure.
  void RunOn(int threads) {
    if (threads > 1) {
      std::lock_guard<std::mutex> lock(mutex);
      participants = threads;
      pending = threads - 1;
      ++generation;
    }
    if (threads > 1) start.notify_all();
    RunRanges(0);
    if (threads > 1) {
      std::unique_lock<std::mutex> lock(mutex);
      done.wait(lock, [&] { return pending == 0; });
    }
    eachThread = nullptr;
    std::exception_ptr thrown = failure;
    failure = nullptr;
    if (thrown) std::rethrow_exception(thrown);
  }

  void WorkerLoop(int thread) {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      start.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      if (thread >= participants) continue;
      lock.unlock();
      RunRanges(thread);
      lock.lock();
      if (--pending == 0) done.notify_one();
    }
  }
};

WorkerPool::WorkerPool(int threads, int creatableWorkers)
    : state_(std::make_unique<State>()), requested_(std::max(1, threads)) {
  state_->workers.reserve(std::size_t(requested_ - 1));
  if (requested_ > 1) FitArenasToAddressLimit();
  pthread_attr_t attributes;
  const bool sized = pthread_attr_init(&attributes) == 0;
  if (sized) pthread_attr_setstacksize(&attributes, WorkerStackBytes());
  for (int t = 1; t < requested_; ++t) {
    // A worker that cannot be made (memory for its stack, a process limit) is done without:
    // the loops run on the threads that exist.
    if (creatableWorkers >= 0 && t > creatableWorkers) break;
    auto start = std::make_unique<State::Start>(State::Start{state_.get(), t});
    pthread_t worker;
    if (pthread_create(&worker, sized ? &attributes : nullptr, &State::Run, start.get()) != 0)
      break;
    start.release();  // the worker owns it now
    state_->workers.push_back(worker);
  }
  if (sized) pthread_attr_destroy(&attributes);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->start.notify_all();
  for (pthread_t w : state_->workers) pthread_join(w, nullptr);
}

int WorkerPool::Threads() const {
  return int(state_->workers.size()) + 1;
}

void WorkerPool::ParallelFor(std::int64_t count, std::int64_t chunk, int maxThreads,
                             const std::function<void(std::int64_t, std::int64_t, int)>& body) {
  if (count <= 0) return;
  State& s = *state_;
  chunk = std::max<std::int64_t>(1, chunk);
  const int threads = int(
      std::clamp<std::int64_t>((count + chunk - 1) / chunk, 1, std::min(maxThreads, Threads())));
  s.body = &body;
  s.eachThread = nullptr;
  s.count = count;
  s.chunk = chunk;
  s.failure = nullptr;
  s.next.store(0);
  s.RunOn(threads);
}

void WorkerPool::ForEachThread(const std::function<void(int)>& body) {
  State& s = *state_;
  const int threads = Threads();
  s.eachThread = &body;
  s.failure = nullptr;
  s.RunOn(threads);
}

}  // namespace framestack
