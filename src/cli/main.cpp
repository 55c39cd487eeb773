#include <pthread.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>

#include "cli/commands/Commands.h"
#include "core/base/Catalogue.h"

namespace {

struct Invocation {
  int argc;
  char** argv;
  int status = 1;
};

int RunGuarded(int argc, char** argv) {
  // Whatever escapes becomes a message and status 1, never an abort.
  try {
    return framestack::cli::RunCommandLine(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "%s\n", framestack::Text(framestack::Msg::CliUnexpected).c_str());
  }
  return 1;
}

void* RunOnThread(void* invocation) {
  auto* call = static_cast<Invocation*>(invocation);
  call->status = RunGuarded(call->argc, call->argv);
  return nullptr;
}

// The decoders and the argument parser need more stack than a very tight stack limit leaves
// the main thread; the limit does not bind a thread's own stack, so the work moves to one.
constexpr rlim_t kMainStackBytes = rlim_t(8) << 20;
constexpr rlim_t kTightStackBytes = rlim_t(1) << 20;

bool StackLimitIsTight() {
  rlimit limit{};
  return getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
         limit.rlim_cur < kTightStackBytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (StackLimitIsTight()) {
    Invocation call{argc, argv};
    pthread_attr_t attributes;
    pthread_t worker;
    if (pthread_attr_init(&attributes) == 0) {
      const bool started = pthread_attr_setstacksize(&attributes, kMainStackBytes) == 0 &&
                           pthread_create(&worker, &attributes, &RunOnThread, &call) == 0;
      pthread_attr_destroy(&attributes);
      if (started) {
        pthread_join(worker, nullptr);
        return call.status;
      }
    }
  }
  return RunGuarded(argc, argv);
}
