#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace kestrel::platform {
namespace {

std::atomic<int> g_pending{0};
std::atomic<bool> g_finishing{false};
std::atomic<bool> g_takeover{false};
std::atomic<bool> g_caught{false};
int g_pipe[2] = {-1, -1};
// The second signal's note: written by the main thread while g_note_ready is
// false, read by the handler only when it is true.
std::atomic<bool> g_note_ready{false};
char g_note[4096];
size_t g_note_size = 0;
char g_note_remove[4096];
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

std::atomic<int> g_exit_status{-1};

void OnSignal(int sig) {
  if (int status = g_exit_status.load(); status >= 0) ::_exit(status);
  if (sig == SIGINT && g_takeover.load()) {
    g_caught.store(true);
    Poke(g_takeover_pipe[1]);
    return;
  }
  int expected = 0;
  if (!g_pending.compare_exchange_strong(expected, sig)) {
    if (g_note_ready.load()) {
      if (g_note_remove[0] != '\0') ::unlink(g_note_remove);
      ssize_t ignored = ::write(STDOUT_FILENO, g_note, g_note_size);
      (void)ignored;
    }
    ::_exit(128 + sig);
  }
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

void ExitOnSignal(int status) {
  g_exit_status.store(status);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

void SetAbortNote(std::string_view message, std::string_view remove_path) {
  g_note_ready.store(false);
  g_note_size = std::min(message.size(), sizeof g_note);
  std::copy_n(message.data(), g_note_size, g_note);
  size_t n = std::min(remove_path.size(), sizeof g_note_remove - 1);
  std::copy_n(remove_path.data(), n, g_note_remove);
  g_note_remove[n] = '\0';
  g_note_ready.store(!message.empty() || n > 0);
}

std::string SignalTag(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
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
