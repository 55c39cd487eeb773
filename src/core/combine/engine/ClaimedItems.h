// The one claim loop of a combine run: items (bands, then strips for the tone pass) claimed
// in turn by every thread of one fork-join, until none is left or the run stops.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

namespace framestack {

class ClaimedItems {
 public:
  // A pass over items 0 .. count - 1.
  void Begin(std::size_t count) {
    count_ = count;
    next_.store(0);
  }

  // On each thread of the pass: between() before each claim (the calling thread's reports;
  // it may stop the run), then work(k) for the item k claimed. A failure of work(k) stops
  // the run and is kept as item k's, one of between() as item 0's.
  template <typename Work, typename Between>
  void Run(Work&& work, Between&& between) {
    try {
      for (;;) {
        between();
        if (Stopped()) break;
        const std::size_t k = next_.fetch_add(1);
        if (k >= count_) break;
        try {
          work(k);
        } catch (...) {
          Fail(k, std::current_exception());
          break;
        }
      }
    } catch (...) {
      Fail(0, std::current_exception());
    }
  }

  // The first item in order decides the message, whatever the threads did.
  void Fail(std::size_t item, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failure_ || item < failedItem_) {
      failure_ = error;
      failedItem_ = item;
    }
    stop_.store(true);
  }
  void Stop() { stop_.store(true); }
  bool Stopped() const { return stop_.load(std::memory_order_relaxed); }
  // Once the threads are joined.
  void RethrowFailure() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::exception_ptr failure_;  // guarded by mutex_
  std::size_t failedItem_ = 0;
};

}  // namespace framestack
