#include "sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace devsim {
namespace {

constexpr uid_t kShellUid = 2000;
// input, log, adb, sdcard_rw, sdcard_r, net_bt_admin, net_bt, inet, net_bw_stats, readproc
const gid_t kShellGroups[] = {1004, 1007, 1011, 1015, 1028, 3001, 3002, 3003, 3006, 3009};
constexpr const char* kExecShim = "/lib/x86_64-linux-gnu/libdevsim-exec.so";

std::mutex g_children_mu;
std::set<pid_t> g_children;

void Track(pid_t pid) {
  std::lock_guard lock(g_children_mu);
  g_children.insert(pid);
}
void Untrack(pid_t pid) {
  std::lock_guard lock(g_children_mu);
  g_children.erase(pid);
}

[[noreturn]] void Die(int fd, const char* what) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, "devsim sandbox: %s: %s\n", what, std::strerror(errno));
  if (n > 0 && write(fd, buf, size_t(n)) < 0) {
  }
  _exit(126);
}

bool WriteProcFile(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, std::strlen(text));
  close(fd);
  return n == ssize_t(std::strlen(text));
}

void DropCapabilities() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capset, &hdr, data);
}

}  // namespace

Sandbox::Sandbox(const RunFolder& run)
    : root_(run.root()),
      env_(run.environment()),
      outer_uid_(getuid()),
      outer_gid_(getgid()),
      privileged_(geteuid() == 0) {
  env_.push_back(std::string("LD_PRELOAD=") + kExecShim);
}

void Sandbox::Enter(int err_fd) const {
  setpgid(0, 0);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (privileged_) {
    if (unshare(CLONE_NEWNS) != 0) Die(err_fd, "unshare");
  } else {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) Die(err_fd, "unshare (user namespace)");
    char map[64];
    std::snprintf(map, sizeof map, "%u %u 1\n", kShellUid, outer_uid_);
    if (!WriteProcFile("/proc/self/uid_map", map)) Die(err_fd, "uid_map");
    WriteProcFile("/proc/self/setgroups", "deny\n");
    std::snprintf(map, sizeof map, "%u %u 1\n", kShellUid, outer_gid_);
    if (!WriteProcFile("/proc/self/gid_map", map)) Die(err_fd, "gid_map");
  }
  // Nothing mounted here may reach the host's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) Die(err_fd, "mount private");
  std::string proc = root_ + "/proc", dev = root_ + "/dev";
  if (mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    Die(err_fd, "bind /proc");
  if (mount("/dev", dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) Die(err_fd, "bind /dev");
  if (chroot(root_.c_str()) != 0) Die(err_fd, "chroot");
  if (chdir("/") != 0) Die(err_fd, "chdir");
  if (privileged_) {
    if (setgroups(sizeof kShellGroups / sizeof kShellGroups[0], kShellGroups) != 0) {
      Die(err_fd, "setgroups");
    }
    if (setresgid(kShellUid, kShellUid, kShellUid) != 0) Die(err_fd, "setgid");
    if (setresuid(kShellUid, kShellUid, kShellUid) != 0) Die(err_fd, "setuid");
  }
  DropCapabilities();
}

pid_t Sandbox::Shell(const std::string& command, int in, int out, int err, Terminal terminal,
                     const std::string& term) const {
  // Everything the child needs is built before fork.
  std::vector<const char*> argv = {"/system/bin/sh"};
  if (!command.empty()) {
    argv.push_back("-c");
    argv.push_back(command.c_str());
  }
  argv.push_back(nullptr);
  const std::string term_entry = "TERM=" + term;
  std::vector<const char*> envp;
  for (auto& e : env_) envp.push_back(e.starts_with("TERM=") ? term_entry.c_str() : e.c_str());
  // Android's mksh reads its mkshrc by itself; this one needs telling.
  if (terminal == Terminal::kPty) envp.push_back("ENV=/system/etc/mkshrc");
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
    syscall(SYS_close_range, 3, ~0U, 0);
    if (terminal == Terminal::kPty) {
      // A session of its own with the terminal as its controlling one, as
      // adbd gives an interactive shell. Enter's setpgid then fails
      // harmlessly: a session leader already leads its group.
      setsid();
      ioctl(0, TIOCSCTTY, 0);
    }
    Enter(2);
    execve(argv[0], const_cast<char**>(argv.data()), const_cast<char**>(envp.data()));
    Die(2, "exec /system/bin/sh");
  }
  Track(pid);
  return pid;
}

pid_t Sandbox::Serve(int fd, const std::function<int(int)>& fn) const {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
    if (fd != 3 && dup2(fd, 3) < 0) _exit(126);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    syscall(SYS_close_range, 4, ~0U, 0);
    Enter(2);
    _exit(fn(3));
  }
  Track(pid);
  return pid;
}

void Sandbox::KillAll(const std::string& root) {
  {
    std::lock_guard lock(g_children_mu);
    for (pid_t pid : g_children) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
  }
  // Background processes that device commands left behind: every process
  // whose root is this run's folder.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto target = std::filesystem::read_symlink(e.path() / "root", ec);
    if (!ec && target == root) kill(std::stoi(name), SIGKILL);
  }
}

int WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      Untrack(pid);
      return 255;
    }
  }
  Untrack(pid);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

}  // namespace devsim
