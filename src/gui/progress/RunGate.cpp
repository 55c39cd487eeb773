/*
 * Holds a run in WaitShown until Open or Abandon; Arm must come before the strip is handed over,
 * or it would erase an early Open, while Abandon stays set.
 */
#include "gui/progress/RunGate.h"

namespace framestack::gui {

void TRunGate::Arm() {
  std::lock_guard lock(mutex_);
  shown_ = false;
}

void TRunGate::Open() {
  std::lock_guard lock(mutex_);
  shown_ = true;
  changed_.notify_all();
}

void TRunGate::Abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  changed_.notify_all();
}

void TRunGate::WaitShown() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return shown_ || abandoned_; });
}

bool TRunGate::Abandoned() {
  std::lock_guard lock(mutex_);
  return abandoned_;
}

}  // namespace framestack::gui
