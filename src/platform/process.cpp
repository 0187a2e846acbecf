#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>

#include "platform/signals.h"
#include "platform/silence.h"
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
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    Reset(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// Where a child's standard error goes: nowhere, into its output pipe, or into
// a pipe of its own that the runner reads.
enum class ErrorsTo { kNull, kOutput, kWatch };

// A started child: its pid and the read ends of its pipes.
struct Child {
  pid_t pid = -1;
  Fd out;   // its standard output (unused when the output is discarded)
  Fd errs;  // its standard error, when ErrorsTo::kWatch
};

// Starts `exe` with `argv` in folder `cwd` (empty: the current one), standard
// input from /dev/null, standard output into a pipe when `capture` (else to
// /dev/null), standard error as `errors_to` says. Returns once the exec has
// succeeded; a failed chdir or exec is the error ("fork/exec PATH: ..."), with
// the child reaped.
Result<Child> Spawn(const std::string& exe, const std::vector<std::string>& argv,
                    const std::string& cwd, bool capture, ErrorsTo errors_to,
                    const std::string& input) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};  // reports exec failures; closes on a successful exec
  if (::pipe2(out_pipe, O_CLOEXEC) < 0) return std::unexpected(Error::FromErrno("pipe", errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  // A larger pipe lets a copy of hundreds of MiB arrive in fewer reads and
  // fewer switches between adb and kestrel; the default stays when the
  // system refuses (its pipe-max-size).
  (void)::fcntl(out_w.get(), F_SETPIPE_SZ, 1 << 20);
  if (::pipe2(err_pipe, O_CLOEXEC) < 0) return std::unexpected(Error::FromErrno("pipe", errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.get() < 0) return std::unexpected(Error::FromErrno("open /dev/null", errno));
  int errs_pipe[2] = {-1, -1};
  if (errors_to == ErrorsTo::kWatch && ::pipe2(errs_pipe, O_CLOEXEC) < 0) {
    return std::unexpected(Error::FromErrno("pipe", errno));
  }
  Fd errs_r(errs_pipe[0]), errs_w(errs_pipe[1]);
  // The input goes into the pipe whole before the fork: within PIPE_BUF the
  // write neither blocks nor splits, and the child reads it to its end.
  Fd in_r;
  if (!input.empty()) {
    if (input.size() > PIPE_BUF) return Fail("standard input for a child beyond PIPE_BUF bytes");
    int in_pipe[2] = {-1, -1};
    if (::pipe2(in_pipe, O_CLOEXEC) < 0) return std::unexpected(Error::FromErrno("pipe", errno));
    in_r.Reset(in_pipe[0]);
    Fd in_w(in_pipe[1]);
    ssize_t wrote;
    do {
      wrote = ::write(in_w.get(), input.data(), input.size());
    } while (wrote < 0 && errno == EINTR);
    if (wrote != static_cast<ssize_t>(input.size())) {
      return std::unexpected(Error::FromErrno("write to a child's standard input", errno));
    }
  }

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::FromErrno("fork", errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(in_r.get() >= 0 ? in_r.get() : devnull.get(), STDIN_FILENO);
    ::dup2(capture ? out_w.get() : devnull.get(), STDOUT_FILENO);
    switch (errors_to) {
      case ErrorsTo::kOutput:
        ::dup2(out_w.get(), STDERR_FILENO);
        break;
      case ErrorsTo::kWatch:
        ::dup2(errs_w.get(), STDERR_FILENO);
        break;
      case ErrorsTo::kNull:
        ::dup2(devnull.get(), STDERR_FILENO);
        break;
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
  in_r.Reset();

  int exec_errno = 0;
  ssize_t got;
  do {
    got = ::read(err_r.get(), &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    WaitChild(pid);
    return std::unexpected(Error::FromErrno("fork/exec " + exe, exec_errno));
  }
  return Child{pid, std::move(out_r), std::move(errs_r)};
}

// Copies a child's output into its sink, and reads its standard error when
// that is watched, until the pipes end or the child has exited and the pipes
// hold nothing more. A pidfd tells when the child exits; the interrupt
// descriptor when the operator wants the run to stop. The watch's limits and
// a refusing sink end the child (SIGKILL); Result says why it ended.
class Pump {
 public:
  Pump(Child& child, Writer* out, bool watch_errors, const Watch& watch)
      : child_(child),
        out_(out),
        watch_(watch),
        pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0))),
        silence_(watch, Clock::now()),
        reading_(out != nullptr),
        reading_errs_(watch_errors) {}

  void Run() {
    if (out_ == nullptr && pidfd_.get() < 0 && !reading_errs_) return;
    buf_.assign(1 << 20, '\0');
    progress_ = watch_.progress ? watch_.progress() : 0;
    const auto start = Clock::now();
    silence_.Heard(start);
    next_probe_ = start + std::chrono::seconds(1);
    Loop();
    if (watch_.errors != nullptr) *watch_.errors = std::move(errors_);
  }

  // Why the pump ended the child, in the order that wins: the sink's refusal,
  // an interrupt, the watch; success when it did not.
  Status Result() const {
    if (!sink_status_) return sink_status_;
    if (interrupted_) return std::unexpected(InterruptedError());
    if (watch_error_) return std::unexpected(*watch_error_);
    return {};
  }

 private:
  using Clock = std::chrono::steady_clock;
  // What one read of a pipe came to.
  enum class Read { kEnd, kData, kAgain, kStop };

  void Loop() {
    for (;;) {
      struct pollfd fds[5];
      nfds_t nfds = 0;
      int out_i = -1, errs_i = -1, pid_i = -1, int_i = -1, end_i = -1;
      if (reading_) {
        out_i = static_cast<int>(nfds);
        fds[nfds++] = {child_.out.get(), POLLIN, 0};
      }
      if (reading_errs_) {
        errs_i = static_cast<int>(nfds);
        fds[nfds++] = {child_.errs.get(), POLLIN, 0};
      }
      if (pidfd_.get() >= 0 && !exited_) {
        pid_i = static_cast<int>(nfds);
        fds[nfds++] = {pidfd_.get(), POLLIN, 0};
      }
      // Once the run is finishing, a recorded interrupt no longer stops a
      // child (and its descriptor, always readable then, is left out).
      if (!exited_ && InterruptFd() >= 0 && (PendingInterrupt() == 0 || Interrupted())) {
        int_i = static_cast<int>(nfds);
        fds[nfds++] = {InterruptFd(), POLLIN, 0};
      }
      // A second signal ends every command, finishing or not.
      if (!exited_ && EndingFd() >= 0) {
        end_i = static_cast<int>(nfds);
        fds[nfds++] = {EndingFd(), POLLIN, 0};
      }
      if (nfds == 0) break;
      int pr = ::poll(fds, nfds, Timeout());
      if (pr < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((int_i >= 0 && (fds[int_i].revents & POLLIN) && Interrupted()) ||
          (end_i >= 0 && (fds[end_i].revents & POLLIN))) {
        interrupted_ = true;
        ::kill(child_.pid, SIGKILL);
        break;
      }
      if (pid_i >= 0 && (fds[pid_i].revents & POLLIN)) exited_ = true;
      constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
      bool got = false;
      if (errs_i >= 0 && (fds[errs_i].revents & kReadable)) {
        Read r = ReadErrors();
        if (r == Read::kAgain) continue;
        if (r == Read::kStop) break;
        got = r == Read::kData;
      }
      if (out_i >= 0 && (fds[out_i].revents & kReadable)) {
        Read r = ReadOutput();
        if (r == Read::kAgain) continue;
        if (r == Read::kStop) break;
        got = got || r == Read::kData;
      }
      if (got) continue;
      if (!reading_ && !reading_errs_ && (exited_ || pidfd_.get() < 0)) break;
      if (exited_ && pr == 0) break;  // child gone and nothing left to read
      if (!CheckClock()) break;
    }
  }

  // How long poll may wait: not at all once the child has exited, until the
  // next deadline of the watch, or without end when nothing is watched.
  int Timeout() const {
    if (exited_) return 0;
    if (!silence_.watching()) return -1;
    auto due = silence_.Due();
    if (watch_.progress) due = std::min(due, next_probe_);
    return PollTimeout(due, Clock::now());
  }

  Read ReadErrors() {
    ssize_t n = ::read(child_.errs.get(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) return Read::kAgain;
    if (n <= 0) {
      reading_errs_ = false;
      return Read::kEnd;
    }
    silence_.Heard(Clock::now());
    errors_.append(buf_.data(), std::min(static_cast<size_t>(n),
                                         kErrorsKept - std::min(kErrorsKept, errors_.size())));
    if (!watch_.give_up_on.empty() && errors_.find(watch_.give_up_on) != std::string::npos) {
      KillWith(Error(LineWith(errors_, watch_.give_up_on),
                     std::error_code(WatchCategory::kGaveUp, WatchErrors())));
      return Read::kStop;
    }
    return Read::kData;
  }

  Read ReadOutput() {
    ssize_t n = ::read(child_.out.get(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) return Read::kAgain;
    if (n <= 0) {
      reading_ = false;  // end of output
      return Read::kEnd;
    }
    silence_.Heard(Clock::now());
    received_ += static_cast<uint64_t>(n);
    if (auto s = out_->Write(std::string_view(buf_.data(), static_cast<size_t>(n))); !s) {
      // The destination refuses: end the child rather than leave it
      // blocked on a full pipe.
      sink_status_ = s;
      ::kill(child_.pid, SIGKILL);
      return Read::kStop;
    }
    return Read::kData;
  }

  // After a quiet poll: reads the progress measure when due, tells of an idle
  // child once, and ends a stalled one (false: the pump is done).
  bool CheckClock() {
    auto now = Clock::now();
    if (watch_.progress && now >= next_probe_) {
      next_probe_ = now + std::chrono::seconds(1);
      if (uint64_t p = watch_.progress(); p != progress_) {
        progress_ = p;
        silence_.Heard(now);
      }
    }
    if (silence_.Check(now) && !exited_) {
      KillWith(StalledError(received_ + progress_, watch_.stall_after));
      return false;
    }
    return true;
  }

  void KillWith(Error e) {
    watch_error_ = std::move(e);
    ::kill(child_.pid, SIGKILL);
  }

  Child& child_;
  Writer* out_;
  const Watch& watch_;
  Fd pidfd_;
  SilenceClock silence_;
  bool reading_;
  bool reading_errs_;
  bool exited_ = false;
  std::string buf_;
  std::string errors_;
  uint64_t received_ = 0;
  uint64_t progress_ = 0;
  Clock::time_point next_probe_;
  Status sink_status_;
  bool interrupted_ = false;
  std::optional<Error> watch_error_;
};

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

  // The child's standard error is read when it is watched (collected, or
  // looked at for a wait that will not end) and not joined to the output.
  const bool joined = err == Stderr::kJoin && out != nullptr;
  const bool watch_errors =
      !joined && (watch.errors != nullptr || !watch.give_up_on.empty() ||
                  watch.stall_after.count() > 0 || watch.idle_after.count() > 0);
  const ErrorsTo errors_to =
      joined ? ErrorsTo::kOutput : (watch_errors ? ErrorsTo::kWatch : ErrorsTo::kNull);
  auto child = Spawn(exe, argv, cwd, out != nullptr, errors_to, watch.input);
  if (!child) return std::unexpected(child.error());

  Pump pump(*child, out, watch_errors, watch);
  pump.Run();
  child->out.Reset();
  child->errs.Reset();
  int wstatus = WaitChild(child->pid);
  if (auto s = pump.Result(); !s) return s;
  return ExitStatusError(wstatus);
}

Captured RunCapture(const std::vector<std::string>& argv, Stderr err) {
  StringWriter sink;
  Status status = Run(argv, &sink, err);
  return {sink.str(), std::move(status)};
}

}  // namespace kestrel::platform

namespace kestrel::platform {

ChildAnswer RunWith(const std::vector<std::string>& argv, const ChildIo& io) {
  ChildAnswer answer;
  if (argv.empty()) {
    answer.status = Fail("no command given");
    return answer;
  }
  std::string exe = LookPath(argv[0]);
  if (exe.empty()) {
    answer.status = Failf("exec: {}: executable file not found in $PATH", Quote(argv[0]));
    return answer;
  }
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  // The environment, with the given entries in place of those of their names.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = std::any_of(io.env.begin(), io.env.end(), [&](const std::string& mine) {
      size_t eq = mine.find('=');
      return entry.substr(0, entry.find('=')) == std::string_view(mine).substr(0, eq);
    });
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& mine : io.env) env_text.push_back(mine);
  std::vector<char*> cenv;
  for (auto& e : env_text) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Standard input is a socket: writing to a child that has gone fails
  // instead of raising SIGPIPE.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) < 0 || ::pipe2(out, O_CLOEXEC) < 0 ||
      ::pipe2(err, O_CLOEXEC) < 0) {
    answer.status = std::unexpected(Error::FromErrno("pipe", errno));
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return answer;
  }
  Fd in_w(in[0]), in_r(in[1]), out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]);
  pid_t pid = ::fork();
  if (pid < 0) {
    answer.status = std::unexpected(Error::FromErrno("fork", errno));
    return answer;
  }
  if (pid == 0) {
    if (!io.own_input) ::dup2(in_r.get(), STDIN_FILENO);
    ::dup2(out_w.get(), STDOUT_FILENO);
    ::dup2(err_w.get(), STDERR_FILENO);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    const char msg[] = "exec failed\n";
    ssize_t ignored = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)ignored;
    ::_exit(127);
  }
  in_r.Reset();
  out_w.Reset();
  err_w.Reset();
  if (io.input.empty() || io.own_input) in_w.Reset();
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  std::string buf(64 * 1024, '\0');
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    struct pollfd fds[3];
    nfds_t n = 0;
    int in_i = -1, out_i = -1, err_i = -1;
    if (in_w.get() >= 0) {
      in_i = static_cast<int>(n);
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (out_r.get() >= 0) {
      out_i = static_cast<int>(n);
      fds[n++] = {out_r.get(), POLLIN, 0};
    }
    if (err_r.get() >= 0) {
      err_i = static_cast<int>(n);
      fds[n++] = {err_r.get(), POLLIN, 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      ssize_t w = ::send(in_w.get(), io.input.data() + sent, io.input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == io.input.size()) in_w.Reset();
    }
    for (auto [i, fd, text] :
         {std::tuple{out_i, &out_r, &answer.out}, std::tuple{err_i, &err_r, &answer.err}}) {
      if (i < 0 || fds[i].revents == 0) continue;
      ssize_t r = ::read(fd->get(), buf.data(), buf.size());
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        fd->Reset();
      } else {
        text->append(buf.data(), static_cast<size_t>(r));
      }
    }
  }
  in_w.Reset();
  answer.status = ExitStatusError(WaitChild(pid));
  return answer;
}

void Terminate(int pid) {
  if (pid > 0) ::kill(pid, SIGTERM);
}

}  // namespace kestrel::platform
