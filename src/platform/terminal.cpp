#include "platform/terminal.h"

#include <errno.h>
#include <unistd.h>

#include <cstdlib>

namespace kestrel::platform {

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

void WaitForInput() { (void)ReadByte(kStdin); }

Result<int> ReadByte(int fd) {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(fd, &byte, 1);
    if (n == 1) return static_cast<int>(byte);
    if (n == 0) return -1;
    if (errno == EINTR) continue;
    return std::unexpected(Error::FromErrno("read standard input", errno));
  }
}

Result<RawMode> RawMode::Enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(Error::FromErrno("tcgetattr", errno));
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    return std::unexpected(Error::FromErrno("tcsetattr", errno));
  }
  return RawMode(fd, saved);
}

RawMode::~RawMode() {
  if (fd_ >= 0) (void)::tcsetattr(fd_, TCSANOW, &saved_);
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kestrel::platform
