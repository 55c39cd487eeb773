// Terminal side of a run: progress bar on stderr, Ctrl-C as a cancel request.
#pragma once

#include <atomic>
#include <string>

#include "core/base/RunObserver.h"

namespace framestack::cli {

// While it lives, SIGINT (Ctrl-C), SIGTERM and SIGHUP set a flag instead of ending the
// process, so that the run cancels and cleans up; a second signal ends it at once.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
  static bool Interrupted();
  // The first signal received, 0 for none.
  static int Signal();
  // The exit status of a cancelled run: 128 + the signal (130 Ctrl-C, 143 SIGTERM, 129 SIGHUP).
  static int CancelledStatus();
  static void ResetForTests();
};

// The exit status of a run: 0 done, 128 + the signal when cancelled, 1 refused or failed.
int ExitStatus(RunOutcome outcome);

// Prints a message on stderr, on a line of its own even while a progress bar is drawn.
void PrintMessage(const std::string& text);

// Observer that draws a progress bar on stderr (when it is a terminal and not quiet) and
// reports Ctrl-C as a cancel request.
class TerminalObserver : public RunObserver {
 public:
  TerminalObserver(std::string label, bool quiet);
  ~TerminalObserver() override;
  void Progress(int percent) override;
  void AlignmentProgress(int done, int total) override;
  bool CancelRequested() override;
  void Finish();

 private:
  std::string label_;
  bool show_;
  int last_ = -1;
};

}  // namespace framestack::cli
