#include "cli/Terminal.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>

#include "core/base/Catalogue.h"

namespace framestack::cli {
namespace {
volatile std::sig_atomic_t g_interrupts = 0;
volatile std::sig_atomic_t g_signal = 0;
// True while the cursor stands at the end of a progress bar line.
std::atomic<bool> g_barOpen{false};
constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_previous[3]{};

void OnInterrupt(int signal) {
  g_interrupts = g_interrupts + 1;
  if (g_signal == 0) g_signal = signal;
  if (g_interrupts > 1) {
    // A second signal: the user wants out now. What a run made stays unnamed or is swept by
    // the next run.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
}
}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupts = 0;
  g_signal = 0;
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  // Reads and writes in progress go on; the run hears of the signal at its next poll.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kHandled[i], &action, &g_previous[i]);
}

InterruptGuard::~InterruptGuard() {
  for (int i = 0; i < 3; ++i) sigaction(kHandled[i], &g_previous[i], nullptr);
}

int InterruptGuard::Signal() {
  return g_signal;
}
int InterruptGuard::CancelledStatus() {
  return 128 + (g_signal != 0 ? int(g_signal) : SIGINT);
}
bool InterruptGuard::Interrupted() {
  return g_interrupts > 0;
}
void InterruptGuard::ResetForTests() {
  g_interrupts = 0;
  g_signal = 0;
}

TerminalObserver::TerminalObserver(std::string label, bool quiet)
    : label_(std::move(label)), show_(!quiet && isatty(STDERR_FILENO)) {}

TerminalObserver::~TerminalObserver() {
  Finish();
}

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

void TerminalObserver::AlignmentProgress(int done, int total) {
  if (!show_) return;
  std::fprintf(stderr, "\r%s", Text(Msg::CliAligningFrame, label_, done, total).c_str());
  std::fflush(stderr);
  g_barOpen = true;
  last_ = -1;
}

void PrintMessage(const std::string& text) {
  // The bar is redrawn after the message by the next progress step.
  std::fprintf(stderr, g_barOpen.exchange(false) ? "\n%s\n" : "%s\n", text.c_str());
  std::fflush(stderr);
}

bool TerminalObserver::CancelRequested() {
  return InterruptGuard::Interrupted();
}

void TerminalObserver::Finish() {
  if (show_ && last_ >= 0 && g_barOpen.exchange(false)) {
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
  }
  last_ = -1;
}

}  // namespace framestack::cli
