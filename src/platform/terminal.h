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

// Reads one line from the terminal `fd` with its echo off, for a secret
// typed by the operator: the line without its line feed, or nothing when the
// input ends first. The echo is back on when it returns, and also when a
// signal (Ctrl+C, a hang-up) ends the program during the read.
Result<std::optional<std::string>> ReadHiddenLine(int fd);

// The value of an environment variable; nothing when it is not set (an empty
// value is set).
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace kestrel::platform
