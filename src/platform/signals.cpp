#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kestrel::platform {
namespace {

std::atomic<int> g_pending{0};
std::atomic<bool> g_finishing{false};
std::atomic<bool> g_takeover{false};
std::atomic<bool> g_caught{false};
int g_pipe[2] = {-1, -1};
int g_takeover_pipe[2] = {-1, -1};

void Poke(int fd) {
  if (fd < 0) return;
  char b = 1;
  int saved = errno;
  ssize_t ignored = ::write(fd, &b, 1);
  (void)ignored;
  errno = saved;
}

void Drain(int fd) {
  char buf[64];
  while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

void OnSignal(int sig) {
  if (sig == SIGINT && g_takeover.load()) {
    g_caught.store(true);
    Poke(g_takeover_pipe[1]);
    return;
  }
  int expected = 0;
  if (!g_pending.compare_exchange_strong(expected, sig)) ::_exit(128 + sig);
  Poke(g_pipe[1]);
}

void MakePipe(int fds[2]) {
  if (fds[0] >= 0) return;
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) fds[0] = fds[1] = -1;
}

class InterruptCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestrel.interrupt"; }
  std::string message(int) const override { return "interrupted"; }
};

const InterruptCategory& Category() {
  static const InterruptCategory category;
  return category;
}

}  // namespace

void InstallInterruptHandlers() {
  MakePipe(g_pipe);
  MakePipe(g_takeover_pipe);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

int PendingInterrupt() { return g_pending.load(); }
int InterruptFd() { return g_pipe[0]; }
void BeginFinishing() { g_finishing.store(true); }
bool Interrupted() { return g_pending.load() != 0 && !g_finishing.load(); }

std::string SignalName(int sig) {
  if (sig == SIGINT) return "interrupt";
  if (sig == SIGTERM) return "terminated";
  return "signal " + std::to_string(sig);
}

Error InterruptedError() {
  std::string text =
      PendingInterrupt() == SIGTERM ? "terminated (SIGTERM)" : "interrupted (Ctrl+C)";
  return Error(std::move(text), std::error_code(1, Category()));
}

bool IsInterrupted(const Error& e) { return e.code() == std::error_code(1, Category()); }

InterruptTakeover::InterruptTakeover() {
  MakePipe(g_takeover_pipe);
  Drain(g_takeover_pipe[0]);
  g_caught.store(false);
  g_takeover.store(true);
}

InterruptTakeover::~InterruptTakeover() {
  g_takeover.store(false);
  g_caught.store(false);
  Drain(g_takeover_pipe[0]);
}

bool InterruptTakeover::Caught() const { return g_caught.load(); }
int InterruptTakeover::fd() const { return g_takeover_pipe[0]; }

void ResetInterruptsForTest() {
  g_pending.store(0);
  g_finishing.store(false);
  Drain(g_pipe[0]);
}

}  // namespace kestrel::platform
