// The one way the core reports to a person, and the one exception type for I/O failures.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/Catalogue.h"

namespace framestack {

// Thrown for every failure of the file system or of a decoder: a file that cannot be
// opened, read or written, a read past its end. The message names the file.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using MessageHandler = std::function<void(const std::string&)>;

// Installs the front end's handler (GUI: message box on the GUI thread; CLI: stderr).
// Returns the previous one. Without a handler, messages go to stderr.
MessageHandler SetMessageHandler(MessageHandler handler);

// Shows one message to the user through the installed handler. Thread-safe.
void ShowMessage(const std::string& text);

// For tests: collects every message shown while it lives.
class ScopedMessageCapture {
 public:
  ScopedMessageCapture();
  ~ScopedMessageCapture();
  ScopedMessageCapture(const ScopedMessageCapture&) = delete;
  ScopedMessageCapture& operator=(const ScopedMessageCapture&) = delete;
  std::vector<std::string> Messages() const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  MessageHandler previous_;
};

}  // namespace framestack
