// The cancel request and the strip hand-over between the windows and a running operation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace framestack::gui {

// What the windows and a running operation share: the cancel request, and the hand-over of
// each strip (the run waits after a strip until the window has drawn it, so the cancel check
// that follows sees a Cancel pressed while that strip was on its way, and strips never pile
// up). The run polls CancelRequested from its worker thread.
class TRunGate {
 public:
  bool CancelRequested() const { return cancelRequested_.load(); }
  void RequestCancel() { cancelRequested_ = true; }
  // Only a run that actually starts clears a request made before it.
  void ClearCancel() { cancelRequested_ = false; }

  void Arm();
  void Open();
  // The windows are going away: let the run go on to its end without them.
  void Abandon();
  void WaitShown();
  bool Abandoned();

 private:
  std::atomic<bool> cancelRequested_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool shown_ = false;
  bool abandoned_ = false;
};

}  // namespace framestack::gui
