// A small pool of threads for the parallel loops of a run. Waiting threads sleep instead of
// spinning, so a run stays fast on a machine whose other processes keep the cores busy: a
// spinning barrier there costs a time slice for every loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace framestack {

// Processors this process may run on.
int AvailableProcessors();

// The stack each worker thread is made with.
std::size_t WorkerStackBytes();

class WorkerPool {
 public:
  // threads - 1 workers; the calling thread is the last one. A worker that cannot be created
  // (no memory for its stack, a process limit) is done without: the pool runs on the
  // threads it has, at least the calling one. creatableWorkers, for tests, makes creation
  // fail after that many workers (negative: no such limit).
  explicit WorkerPool(int threads, int creatableWorkers = -1);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Threads the loops run on (the workers started and the calling thread), and how many
  // were asked for.
  int Threads() const;
  int RequestedThreads() const { return requested_; }

  // Calls body(begin, end, thread) for consecutive ranges of at most chunk indices covering
  // [0, count), on at most maxThreads threads (thread = 0 .. maxThreads - 1, the caller is
  // 0). Returns when every range is done; rethrows the first exception a body threw.
  void ParallelFor(std::int64_t count, std::int64_t chunk, int maxThreads,
                   const std::function<void(std::int64_t, std::int64_t, int)>& body);

  // Calls body(thread) once on every thread of the pool (the caller is 0) and returns when
  // all are done; rethrows the first exception a body threw.
  void ForEachThread(const std::function<void(int)>& body);

 private:
  struct State;
  std::unique_ptr<State> state_;
  int requested_ = 1;
};

}  // namespace framestack
