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
    const char* name = sigdescr_np(sig);
    return Failf("signal: {}", LowerFirst(name ? name : fmt::format("signal {}", sig)));
  }
  return Fail("unknown exit state");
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

  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(Error::FromErrno("fork", errno));
  if (pid == 0) {
    // Child: only async-signal-safe calls from here on.
    ::dup2(devnull.get(), STDIN_FILENO);
    ::dup2(out != nullptr ? out_w.get() : devnull.get(), STDOUT_FILENO);
    if (err == Stderr::kJoin && out != nullptr) {
      ::dup2(out_w.get(), STDERR_FILENO);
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

  // Copy the output until the pipe ends or the child has exited and the
  // pipe holds nothing more. A pidfd tells when the child exits; the
  // interrupt descriptor when the operator wants the run to stop.
  Status sink_status;
  bool interrupted = false;
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (out != nullptr || pidfd.get() >= 0) {
    using Clock = std::chrono::steady_clock;
    std::string buf(out != nullptr ? 256 * 1024 : 0, '\0');
    bool exited = false;
    bool reading = out != nullptr;
    bool idle_told = watch.idle_after.count() <= 0 || !watch.on_idle || out == nullptr;
    auto last_data = Clock::now();
    for (;;) {
      struct pollfd fds[3];
      nfds_t nfds = 0;
      int out_i = -1, pid_i = -1, int_i = -1;
      if (reading) {
        out_i = static_cast<int>(nfds);
        fds[nfds++] = {out_r.get(), POLLIN, 0};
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
      if (exited) {
        timeout = 0;
      } else if (!idle_told) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            watch.idle_after - (Clock::now() - last_data));
        timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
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
      if (out_i >= 0 && (fds[out_i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(out_r.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of output
        last_data = Clock::now();
        if (auto s = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !s) {
          // The destination refuses: end the child rather than leave it
          // blocked on a full pipe.
          sink_status = s;
          ::kill(pid, SIGKILL);
          break;
        }
        continue;
      }
      if (exited && (pr == 0 || !reading)) break;  // child gone and nothing left to read
      if (!idle_told && Clock::now() - last_data >= watch.idle_after) {
        idle_told = true;
        watch.on_idle();
      }
    }
  }
  out_r.Reset();
  int wstatus = WaitChild(pid);
  if (!sink_status) return sink_status;
  if (interrupted) return std::unexpected(InterruptedError());
  return ExitStatusError(wstatus);
}

Captured RunCapture(const std::vector<std::string>& argv, Stderr err) {
  StringWriter sink;
  Status status = Run(argv, &sink, err);
  return {sink.str(), std::move(status)};
}

}  // namespace kestrel::platform
