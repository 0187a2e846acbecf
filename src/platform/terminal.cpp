#include "platform/terminal.h"

#include <unistd.h>

#include <cstdlib>

namespace kestrel::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

void WaitForInput() {
  char byte;
  ssize_t ignored = ::read(kStdin, &byte, 1);
  (void)ignored;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kestrel::platform
