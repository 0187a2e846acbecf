// The standard streams, the terminal under them and the environment the
// program was started with: whether there is a terminal, raw key input for
// interactive questions, and single bytes read as they come (nothing is read
// ahead, so later readers of standard input see the rest).
#pragma once

#include <termios.h>

#include <optional>
#include <string>

#include "util/error.h"

namespace kestrel::platform {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// True when `fd` is a terminal.
bool IsTerminal(int fd);
// Waits until one byte arrives on standard input, or it ends or fails.
void WaitForInput();

// Reads one byte from `fd`: the byte (0..255), or -1 at the end of input.
Result<int> ReadByte(int fd);

// Puts the terminal of `fd` into raw key mode (no line editing, no echo,
// Ctrl+C arrives as a byte instead of a signal) until destroyed.
class RawMode {
 public:
  static Result<RawMode> Enter(int fd);
  RawMode(RawMode&& other) noexcept : fd_(other.fd_), saved_(other.saved_) { other.fd_ = -1; }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  RawMode& operator=(RawMode&&) = delete;
  ~RawMode();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_ = -1;
  termios saved_{};
};

// The value of an environment variable; nothing when it is not set (an empty
// value is set).
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace kestrel::platform
