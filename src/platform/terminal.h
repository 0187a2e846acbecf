// The standard streams and the environment the program was started with.
#pragma once

#include <optional>
#include <string>

namespace kestrel::platform {

inline constexpr int kStdin = 0;
inline constexpr int kStdout = 1;
inline constexpr int kStderr = 2;

// Whether `fd` is a terminal.
bool IsTerminal(int fd);
// Waits until one byte arrives on standard input, or it ends or fails.
void WaitForInput();

// The value of an environment variable; nothing when it is not set (an empty
// value is set).
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace kestrel::platform
