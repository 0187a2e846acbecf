#include "platform/session_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/signals.h"
#include "platform/silence.h"
#include "util/strings.h"

extern char** environ;

namespace kestrel::platform {
namespace {

class EndedCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestrel.session"; }
  std::string message(int) const override { return "session ended"; }
};

const EndedCategory& EndedErrors() {
  static const EndedCategory category;
  return category;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool IsEnded(const Error& e) { return e.code() == std::error_code(1, EndedErrors()); }

Result<std::unique_ptr<SessionProcess>> SessionProcess::Start(
    const std::vector<std::string>& argv) {
  if (argv.empty()) return Fail("no command given");
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) return Failf("exec: {}: executable file not found in $PATH", Quote(argv[0]));
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  std::unique_ptr<SessionProcess> p(new SessionProcess());
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, exec_err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* pair : {in, out, err, exec_err}) {
      CloseFd(pair[0]);
      CloseFd(pair[1]);
    }
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0 || ::pipe2(out, O_CLOEXEC) < 0 ||
      ::pipe2(err, O_CLOEXEC) < 0 || ::pipe2(exec_err, O_CLOEXEC) < 0) {
    int e = errno;
    close_all();
    return std::unexpected(Error::FromErrno("pipe", e));
  }
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    close_all();
    return std::unexpected(Error::FromErrno("fork", e));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on. A group of its own
    // keeps the terminal's Ctrl+C away from it; the death signal ends it
    // with this program.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in[1], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe.c_str(), cargv.data(), environ);
    int e = errno;
    ssize_t ignored = ::write(exec_err[1], &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  CloseFd(in[1]);
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(exec_err[1]);
  p->pid_ = pid;
  p->in_ = in[0];
  p->out_ = out[0];
  p->err_ = err[0];
  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(exec_err[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  CloseFd(exec_err[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    p->Kill();
    return std::unexpected(Error::FromErrno("fork/exec " + exe, exec_errno));
  }
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::fcntl(p->in_, F_SETFL, ::fcntl(p->in_, F_GETFL) | O_NONBLOCK);
  return p;
}

SessionProcess::~SessionProcess() { Kill(); }

void SessionProcess::Kill() {
  // Only the child itself: an adb server it may have started is not ours.
  if (pid_ > 0 && !reaped_) {
    if (!exited_) ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &wstatus_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
  CloseFd(pidfd_);
}

void SessionProcess::Close(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || reaped_) return Kill();
  if (in_ >= 0) ::shutdown(in_, SHUT_WR);
  CloseFd(in_);
  if (pidfd_ >= 0 && !exited_) {
    struct pollfd p = {pidfd_, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) exited_ = true;
      break;
    }
  }
  Kill();
}

bool SessionProcess::Alive() {
  if (reaped_ || out_ < 0 || exited_) return false;
  struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (::poll(fds, err_ >= 0 ? 2 : 1, 0) > 0) return false;
  if (pidfd_ >= 0) {
    struct pollfd p = {pidfd_, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) exited_ = true;
  } else {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      wstatus_ = st;
      exited_ = reaped_ = true;
    }
  }
  return !exited_;
}

Status SessionProcess::Ended() {
  Kill();
  return std::unexpected(Error("the session ended", std::error_code(1, EndedErrors())));
}

Status SessionProcess::ExitStatus() const {
  if (!reaped_) return {};
  return ExitStatusOf(wstatus_);
}

// One poll loop: its branches (input, both outputs, the exit, an
// interrupt, the idle and stall timers) share its state and so stay together.
Status SessionProcess::Talk(const Exchange& x, const Watch& watch) {
  if (reaped_ || out_ < 0) return Ended();
  using Clock = SilenceClock::Clock;
  std::string input(x.input);
  size_t written = 0;
  uint64_t received = 0;
  std::string buf(256 * 1024, '\0');
  SilenceClock silence(watch, Clock::now());
  for (;;) {
    struct pollfd fds[6];
    nfds_t nfds = 0;
    int out_i = -1, err_i = -1, in_i = -1, pid_i = -1, int_i = -1, end_i = -1;
    out_i = static_cast<int>(nfds);
    fds[nfds++] = {out_, POLLIN, 0};
    if (err_ >= 0) {
      err_i = static_cast<int>(nfds);
      fds[nfds++] = {err_, POLLIN, 0};
    }
    if (in_ >= 0 && written < input.size()) {
      in_i = static_cast<int>(nfds);
      fds[nfds++] = {in_, POLLOUT, 0};
    }
    if (pidfd_ >= 0 && !exited_) {
      pid_i = static_cast<int>(nfds);
      fds[nfds++] = {pidfd_, POLLIN, 0};
    }
    // As in Run: once the run is finishing, a recorded interrupt no longer
    // stops a command.
    if (InterruptFd() >= 0 && (PendingInterrupt() == 0 || Interrupted())) {
      int_i = static_cast<int>(nfds);
      fds[nfds++] = {InterruptFd(), POLLIN, 0};
    }
    // A second signal ends every command, finishing or not.
    if (EndingFd() >= 0) {
      end_i = static_cast<int>(nfds);
      fds[nfds++] = {EndingFd(), POLLIN, 0};
    }
    int timeout = -1;
    if (exited_) {
      timeout = 0;
    } else if (silence.watching()) {
      timeout = PollTimeout(silence.Due(), Clock::now());
    }
    int pr = ::poll(fds, nfds, timeout);
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      Kill();
      return std::unexpected(Error::FromErrno("poll", e));
    }
    if ((int_i >= 0 && (fds[int_i].revents & POLLIN) && Interrupted()) ||
        (end_i >= 0 && (fds[end_i].revents & POLLIN))) {
      Kill();
      return std::unexpected(InterruptedError());
    }
    if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) exited_ = true;
    if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n =
          ::send(in_, input.data() + written, input.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        written += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // The child no longer reads: it is going; its output says the rest.
        CloseFd(in_);
      }
    }
    bool got = false;
    if (err_i >= 0 && (fds[err_i].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(err_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        CloseFd(err_);
      } else {
        got = true;
        silence.Heard(Clock::now());
        if (x.err) x.err(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
    if (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(out_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The child closed its output: no answer can come any more.
        if (!exited_) ::kill(pid_, SIGKILL);
        return Ended();
      }
      got = true;
      silence.Heard(Clock::now());
      received += static_cast<uint64_t>(n);
      if (auto s = x.out(std::string_view(buf.data(), static_cast<size_t>(n))); !s) {
        Kill();
        return s;
      }
    }
    if (got) {
      if (x.done()) return {};
      if (x.more) input += x.more();
      continue;
    }
    // Gone, and its pipes hold nothing more (a grandchild may keep them
    // open: the exit is what counts).
    if (exited_ && pr == 0) return Ended();
    if (silence.Check(Clock::now())) {
      Kill();
      return std::unexpected(StalledError(received, watch.stall_after));
    }
  }
}

}  // namespace kestrel::platform
