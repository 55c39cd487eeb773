// A small pool of threads for the parallel loops of a run. Waiting threads sleep instead of
// spinning, so a run stays fast on a machine whose other processes keep the cores busy: a
// spinning barrier there costs a time slice for every loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace framestack {

// Processors this process may run on.
int AvailableProcessors();

class WorkerPool {
 public:
  // threads - 1 workers; the calling thread is the last one.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int Threads() const;

  // Calls body(begin, end, thread) for consecutive ranges of at most chunk indices covering
  // [0, count), on at most maxThreads threads (thread = 0 .. maxThreads - 1, the caller is
  // 0). Returns when every range is done; rethrows the first exception a body threw.
  void ParallelFor(std::int64_t count, std::int64_t chunk, int maxThreads,
                   const std::function<void(std::int64_t, std::int64_t, int)>& body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace framestack
