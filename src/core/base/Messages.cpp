/*
 * Keeps one process-wide message handler behind a mutex and sends each message to it, or to stderr
 * when none is set. A capture swaps in its own handler and puts the former one back when it ends.
 */
#include "core/base/Messages.h"

#include <cstdio>
#include <mutex>

namespace framestack {
namespace {
std::mutex& HandlerMutex() {
  static std::mutex mutex;
  return mutex;
}
MessageHandler& Handler() {
  static MessageHandler handler;
  return handler;
}
}  // namespace

MessageHandler SetMessageHandler(MessageHandler handler) {
  std::lock_guard lock(HandlerMutex());
  MessageHandler previous = std::move(Handler());
  Handler() = std::move(handler);
  return previous;
}

void ShowMessage(const std::string& text) {
  MessageHandler handler;
  {
    std::lock_guard lock(HandlerMutex());
    // Copied under the lock but called outside it, so a handler may itself show a message or
    // replace the handler without deadlock.
    handler = Handler();
  }
  if (handler) {
    handler(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

struct ScopedMessageCapture::State {
  std::mutex mutex;
  std::vector<std::string> messages;
};

ScopedMessageCapture::ScopedMessageCapture() : state_(std::make_shared<State>()) {
  // The handler shares ownership of the state instead of holding this, so a call still running
  // when the capture is destroyed writes to live memory.
  auto state = state_;
  previous_ = SetMessageHandler([state](const std::string& text) {
    std::lock_guard lock(state->mutex);
    state->messages.push_back(text);
  });
}

ScopedMessageCapture::~ScopedMessageCapture() { SetMessageHandler(std::move(previous_)); }

std::vector<std::string> ScopedMessageCapture::Messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->messages;
}

void ScopedMessageCapture::Clear() {
  std::lock_guard lock(state_->mutex);
  state_->messages.clear();
}

}  // namespace framestack
