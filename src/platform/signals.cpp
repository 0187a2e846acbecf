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
// A second signal asks the main thread to end the run at once (see
// EndAtOnceOnSecondSignal); g_ending_pipe becomes readable then.
std::atomic<bool> g_end_at_once{false};
std::atomic<bool> g_ending{false};
int g_ending_pipe[2] = {-1, -1};
std::atomic<unsigned> g_backstop_seconds{5};

void Say(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  ssize_t ignored = ::write(STDOUT_FILENO, text, n);
  (void)ignored;
}

// The main thread did not end the run in time after a second signal.
void OnBackstop(int) {
  Say("kestrel: stopped by a second signal; the run could not finish what it holds in time: "
      "the acquisition may lack its record and hash list, an encrypted archive its end\n");
  int sig = g_pending.load();
  ::_exit(128 + (sig != 0 ? sig : SIGTERM));
}

void OnSignal(int sig) {
  if (int status = g_exit_status.load(); status >= 0) ::_exit(status);
  if (sig == SIGINT && g_takeover.load()) {
    g_caught.store(true);
    Poke(g_takeover_pipe[1]);
    return;
  }
  int expected = 0;
  if (g_pending.compare_exchange_strong(expected, sig)) {
    Poke(g_pipe[1]);
    return;
  }
  // A second signal. During a step that cannot be cut short and ended from
  // memory (secure storage) it ends the program here, with its note.
  if (g_note_ready.load()) {
    if (g_note_remove[0] != '\0') ::unlink(g_note_remove);
    ssize_t ignored = ::write(STDOUT_FILENO, g_note, g_note_size);
    (void)ignored;
    ::_exit(128 + sig);
  }
  // Otherwise the main thread ends the run at once: every wait wakes, no
  // command starts, what is held in memory is written out. A backstop ends
  // the program should that not happen in time; a third signal ends it now.
  if (g_end_at_once.load() && !g_ending.exchange(true)) {
    Poke(g_ending_pipe[1]);
    Poke(g_pipe[1]);
    ::alarm(g_backstop_seconds.load());
    return;
  }
  if (g_ending.load()) {
    Say("kestrel: stopped by a third signal while ending the run; the acquisition may lack its "
        "record and hash list, an encrypted archive its end\n");
  } else {
    Say("kestrel: stopped at once by a second signal\n");
  }
  ::_exit(128 + sig);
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
  MakePipe(g_ending_pipe);
  struct sigaction alarm_sa {};
  alarm_sa.sa_handler = OnBackstop;
  sigemptyset(&alarm_sa.sa_mask);
  ::sigaction(SIGALRM, &alarm_sa, nullptr);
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
bool Interrupted() { return g_pending.load() != 0 && (!g_finishing.load() || g_ending.load()); }
void EndAtOnceOnSecondSignal() { g_end_at_once.store(true); }
bool EndingAtOnce() { return g_ending.load(); }
int EndingFd() { return g_ending_pipe[0]; }
void SetBackstopForTest(unsigned seconds) { g_backstop_seconds.store(seconds); }
void EndedAtOnce() { ::alarm(0); }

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
  ::alarm(0);
  g_pending.store(0);
  g_finishing.store(false);
  g_ending.store(false);
  g_end_at_once.store(false);
  Drain(g_pipe[0]);
  Drain(g_ending_pipe[0]);
}

}  // namespace kestrel::platform
