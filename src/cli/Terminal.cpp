#include "cli/Terminal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace framestack::cli {
namespace {
volatile std::sig_atomic_t g_interrupts = 0;
// True while the cursor stands at the end of a progress bar line.
std::atomic<bool> g_barOpen{false};
struct sigaction g_previous {};

void OnInterrupt(int) {
  g_interrupts = g_interrupts + 1;
  if (g_interrupts > 1) {
    // Second Ctrl-C: the user wants out now.
    std::signal(SIGINT, SIG_DFL);
    std::raise(SIGINT);
  }
}
}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupts = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_previous);
}

InterruptGuard::~InterruptGuard() { sigaction(SIGINT, &g_previous, nullptr); }

bool InterruptGuard::Interrupted() { return g_interrupts > 0; }
void InterruptGuard::ResetForTests() { g_interrupts = 0; }

TerminalObserver::TerminalObserver(std::string label, bool quiet)
    : label_(std::move(label)), show_(!quiet && isatty(STDERR_FILENO)) {}

TerminalObserver::~TerminalObserver() { Finish(); }

void TerminalObserver::Progress(int percent) {
  if (!show_ || percent == last_) return;
  last_ = percent;
  constexpr int kWidth = 40;
  int filled = percent * kWidth / 100;
  std::string bar(filled, '#');
  bar.append(kWidth - filled, '.');
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar.c_str(), percent);
  std::fflush(stderr);
  g_barOpen = true;
}

void PrintMessage(const std::string& text) {
  // The bar is redrawn after the message by the next progress step.
  std::fprintf(stderr, g_barOpen.exchange(false) ? "\n%s\n" : "%s\n", text.c_str());
  std::fflush(stderr);
}

bool TerminalObserver::CancelRequested() { return InterruptGuard::Interrupted(); }

void TerminalObserver::Finish() {
  if (show_ && last_ >= 0 && g_barOpen.exchange(false)) {
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  last_ = -1;
}

}  // namespace framestack::cli
