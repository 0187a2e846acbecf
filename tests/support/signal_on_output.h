// A sink that raises a signal in this process when the first bytes arrive:
// a test that interrupts a running command waits for the command's output
// instead of a guessed time.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "util/io.h"

namespace kestrel::testing {

class SignalOnOutput : public Writer {
 public:
  explicit SignalOnOutput(int signal) : signal_(signal) {}
  Status Write(std::string_view data) override {
    text_.append(data);
    if (!sent_ && !data.empty()) {
      sent_ = true;
      ::kill(::getpid(), signal_);
    }
    return {};
  }
  const std::string& str() const { return text_; }

 private:
  int signal_;
  bool sent_ = false;
  std::string text_;
};

}  // namespace kestrel::testing
