#include "platform/terminal.h"

#include <errno.h>
#include <signal.h>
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

namespace {

// The terminal state that a hidden read restores when a signal ends the
// program in the middle of it.
int g_hidden_fd = -1;
termios g_hidden_saved{};

void RestoreAndRaise(int sig) {
  if (g_hidden_fd >= 0) (void)::tcsetattr(g_hidden_fd, TCSANOW, &g_hidden_saved);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

Result<std::optional<std::string>> ReadHiddenLine(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(Error::FromErrno("tcgetattr", errno));
  termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  g_hidden_saved = saved;
  g_hidden_fd = fd;
  struct sigaction restore {
  }, previous[std::size(kEndingSignals)];
  restore.sa_handler = RestoreAndRaise;
  sigemptyset(&restore.sa_mask);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], &restore, &previous[i]);
  }
  auto put_back = [&] {
    (void)::tcsetattr(fd, TCSANOW, &saved);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
    g_hidden_fd = -1;
  };
  if (::tcsetattr(fd, TCSAFLUSH, &hidden) != 0) {
    int e = errno;
    put_back();
    return std::unexpected(Error::FromErrno("tcsetattr", e));
  }
  std::string line;
  bool ended = false;
  for (;;) {
    auto byte = ReadByte(fd);
    if (!byte) {
      put_back();
      return std::unexpected(byte.error());
    }
    if (*byte == '\n') break;
    if (*byte < 0) {
      ended = true;
      break;
    }
    line.push_back(static_cast<char>(*byte));
  }
  put_back();
  if (ended && line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace kestrel::platform
