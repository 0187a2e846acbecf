#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "platform/signals.h"
#include "util/strings.h"

extern char** environ;

namespace kestrel::platform {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

Status ExitStatusError(int wstatus) {
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    if (code == 0) return {};
    return Failf("exit status {}", code);
  }
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    if (sig == SIGINT) return Fail("interrupted (Ctrl+C)");
    if (sig == SIGTERM) return Fail("terminated (SIGTERM)");
    const char* name = sigdescr_np(sig);
    return Failf("signal: {}", LowerFirst(name ? name : fmt::format("signal {}", sig)));
  }
  return Fail("unknown exit state");
}

class WatchCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "kestrel.watch"; }
  std::string message(int c) const override { return c == kStalled ? "stalled" : "gave up"; }
  static constexpr int kStalled = 1;
  static constexpr int kGaveUp = 2;
};

const WatchCategory& WatchErrors() {
  static const WatchCategory category;
  return category;
}

constexpr size_t kErrorsKept = 16 * 1024;

// The line of `text` that holds `needle`, trimmed.
std::string LineWith(std::string_view text, std::string_view needle) {
  size_t at = text.find(needle);
  size_t begin = text.rfind('\n', at);
  begin = begin == std::string_view::npos ? 0 : begin + 1;
  size_t end = text.find('\n', at);
  return std::string(
      TrimSpace(text.substr(begin, end == std::string_view::npos ? end : end - begin)));
}

int WaitChild(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  return wstatus;
}

}  // namespace

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (const auto& dir : Split(path, ':')) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

bool IsStalled(const Error& e) {
  return e.code() == std::error_code(WatchCategory::kStalled, WatchErrors());
}
bool IsGaveUp(const Error& e) {
  return e.code() == std::error_code(WatchCategory::kGaveUp, WatchErrors());
}

Error StalledError(uint64_t bytes, std::chrono::milliseconds limit) {
  return Error(
      fmt::format("stopped after {} bytes: no data for {}", bytes, DescribeDuration(limit)),
      std::error_code(WatchCategory::kStalled, WatchErrors()));
}

Status ExitStatusOf(int wstatus) { return ExitStatusError(wstatus); }

std::string DescribeDuration(std::chrono::milliseconds d) {
  auto ms = d.count();
  auto plural = [](int64_t n, std::string_view unit) {
    return fmt::format("{} {}{}", n, unit, n == 1 ? "" : "s");
  };
  if (ms > 0 && ms % 60000 == 0) return plural(ms / 60000, "minute");
  if (ms % 1000 == 0) return plural(ms / 1000, "second");
  std::string text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000);
  while (text.back() == '0') text.pop_back();
  return text + " seconds";
}

Status Run(const std::vector<std::string>& argv, Writer* out, Stderr err, const std::string& cwd) {
  return Run(argv, out, err, cwd, Watch{});
}

Status Run(const std::vector<std::string>& argv, Writer* out, Stderr err, const std::string& cwd,
           const Watch& watch) {
  if (argv.empty()) return Fail("no command given");
  if (Interrupted()) return std::unexpected(InterruptedError());
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) return Failf("exec: {}: executable file not found in $PATH", Quote(argv[0]));

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};  // reports exec failures; closes on a successful exec
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) return std::unexpected(Error::FromErrno("pipe", errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return std::unexpected(Error::FromErrno("pipe", errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return std::unexpected(Error::FromErrno("open /dev/null", errno));
  // The child's standard error, when it is watched (collected, or looked at
  // for a wait that will not end) and not joined to the output.
  const bool joined = err == Stderr::kJoin && out != nullptr;
  const bool watch_errors =
      !joined && (watch.errors != nullptr || !watch.give_up_on.empty() ||
                  watch.stall_after.count() > 0 || watch.idle_after.count() > 0);
  int errs_pipe[2] = {-1, -1};
  if (watch_errors && ::pipe2(errs_pipe, O_CLOEXEC) < 0) {
    return std::unexpected(Error::FromErrno("pipe", errno));
  }
  Fd errs_r(errs_pipe[0]), errs_w(errs_pipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::FromErrno("fork", errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(devnull.get(), STDIN_FILENO);
    ::dup2(out != nullptr ? out_w.get() : devnull.get(), STDOUT_FILENO);
    if (joined) {
      ::dup2(out_w.get(), STDERR_FILENO);
    } else if (watch_errors) {
      ::dup2(errs_w.get(), STDERR_FILENO);
    } else {
      ::dup2(devnull.get(), STDERR_FILENO);
    }
    ::signal(SIGPIPE, SIG_DFL);
    if (!cwd.empty() && ::chdir(cwd.c_str()) < 0) {
      int e = errno;
      ssize_t ignored = ::write(err_w.get(), &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    }
    ::execve(exe.c_str(), cargv.data(), environ);
    int e = errno;
    ssize_t ignored = ::write(err_w.get(), &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  out_w.Reset();
  err_w.Reset();
  errs_w.Reset();
  devnull.Reset();

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(err_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    WaitChild(pid);
    return std::unexpected(Error::FromErrno("fork/exec " + exe, exec_errno));
  }

  // Copy the output until the pipes end or the child has exited and the
  // pipes hold nothing more. A pidfd tells when the child exits; the
  // interrupt descriptor when the operator wants the run to stop.
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  Status sink_status;
  bool interrupted = false;
  std::optional<Error> watch_error;
  uint64_t received = 0;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const bool watching =
      watch.stall_after.count() > 0 || (watch.idle_after.count() > 0 && watch.on_idle);
  if (out != nullptr || pidfd.get() >= 0 || watch_errors) {
    std::string buf(256 * 1024, '\0');
    std::string errors;
    bool exited = false;
    bool reading = out != nullptr;
    bool reading_errs = watch_errors;
    bool idle_told = watch.idle_after.count() <= 0 || !watch.on_idle;
    uint64_t progress = watch.progress ? watch.progress() : 0;
    auto last_data = Clock::now();
    auto next_probe = last_data + std::chrono::seconds(1);
    auto kill_with = [&](Error e) {
      watch_error = std::move(e);
      ::kill(pid, SIGKILL);
    };
    for (;;) {
      struct pollfd fds[4];
      nfds_t nfds = 0;
      int out_i = -1, errs_i = -1, pid_i = -1, int_i = -1;
      if (reading) {
        out_i = static_cast<int>(nfds);
        fds[nfds++] = {out_r.get(), POLLIN, 0};
      }
      if (reading_errs) {
        errs_i = static_cast<int>(nfds);
        fds[nfds++] = {errs_r.get(), POLLIN, 0};
      }
      if (pidfd.get() >= 0 && !exited) {
        pid_i = static_cast<int>(nfds);
        fds[nfds++] = {pidfd.get(), POLLIN, 0};
      }
      // Once the run is finishing, a recorded interrupt no longer stops a
      // child (and its descriptor, always readable then, is left out).
      if (!exited && InterruptFd() >= 0 && (PendingInterrupt() == 0 || Interrupted())) {
        int_i = static_cast<int>(nfds);
        fds[nfds++] = {InterruptFd(), POLLIN, 0};
      }
      if (nfds == 0) break;
      int timeout = -1;
      auto now = Clock::now();
      if (exited) {
        timeout = 0;
      } else if (watching) {
        auto due = Clock::time_point::max();
        if (!idle_told) due = std::min(due, last_data + watch.idle_after);
        if (watch.stall_after.count() > 0) due = std::min(due, last_data + watch.stall_after);
        if (watch.progress) due = std::min(due, next_probe);
        auto left = std::chrono::duration_cast<milliseconds>(due - now);
        timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
      }
      int pr = ::poll(fds, nfds, timeout);
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (int_i >= 0 && (fds[int_i].revents & POLLIN) && Interrupted()) {
        interrupted = true;
        ::kill(pid, SIGKILL);
        break;
      }
      if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) exited = true;
      bool got = false;
      if (errs_i >= 0 && (fds[errs_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(errs_r.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          reading_errs = false;
        } else {
          got = true;
          last_data = Clock::now();
          errors.append(buf.data(), std::min(static_cast<size_t>(n),
                                             kErrorsKept - std::min(kErrorsKept, errors.size())));
          if (!watch.give_up_on.empty() && errors.find(watch.give_up_on) != std::string::npos) {
            kill_with(Error(LineWith(errors, watch.give_up_on),
                            std::error_code(WatchCategory::kGaveUp, WatchErrors())));
            break;
          }
        }
      }
      if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(out_r.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          reading = false;  // end of output
        } else {
          got = true;
          last_data = Clock::now();
          received += static_cast<uint64_t>(n);
          if (auto s = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !s) {
            // The destination refuses: end the child rather than leave it
            // blocked on a full pipe.
            sink_status = s;
            ::kill(pid, SIGKILL);
            break;
          }
        }
      }
      if (got) continue;
      if (!reading && !reading_errs && (exited || pidfd.get() < 0)) break;
      if (exited && pr == 0) break;  // child gone and nothing left to read
      now = Clock::now();
      if (watch.progress && now >= next_probe) {
        next_probe = now + std::chrono::seconds(1);
        if (uint64_t p = watch.progress(); p != progress) {
          progress = p;
          last_data = now;
        }
      }
      if (!idle_told && now - last_data >= watch.idle_after) {
        idle_told = true;
        watch.on_idle();
      }
      if (watch.stall_after.count() > 0 && !exited && now - last_data >= watch.stall_after) {
        kill_with(StalledError(received + progress, watch.stall_after));
        break;
      }
    }
    if (watch.errors != nullptr) *watch.errors = std::move(errors);
  }
  out_r.Reset();
  errs_r.Reset();
  int wstatus = WaitChild(pid);
  if (!sink_status) return sink_status;
  if (interrupted) return std::unexpected(InterruptedError());
  if (watch_error) return std::unexpected(*watch_error);
  return ExitStatusError(wstatus);
}

Captured RunCapture(const std::vector<std::string>& argv, Stderr err) {
  StringWriter sink;
  Status status = Run(argv, &sink, err);
  return {sink.str(), std::move(status)};
}

}  // namespace kestrel::platform
