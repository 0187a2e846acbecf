#include "devsim_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace devsim_test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "devsim-test.XXXXXX").string();
  if (!mkdtemp(templ.data())) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void ExecInChild(const std::vector<std::string>& argv, const std::string& cwd,
                 const std::vector<std::string>& env) {
  // The child (kestrel, adb, and the adb server that adb may leave running)
  // keeps only its standard descriptors: nothing the harness opened or
  // inherited, such as ctest's log, which a lingering adb process would
  // otherwise hold open.
  if (close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 1024; ++fd) close(fd);
  }
  if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
  for (auto& e : env) putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

Result RunCommand(const std::vector<std::string>& argv, const std::string& cwd, int timeout_s,
                  const std::vector<std::string>& env, const std::string& input) {
  TempDir io;
  std::string out_path = io.path() + "/out", err_path = io.path() + "/err";
  std::string in_path = "/dev/null";
  if (!input.empty()) {
    in_path = io.path() + "/in";
    WriteFile(in_path, input);
  }
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    ExecInChild(argv, cwd, env);
  }
  Result r;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = ReadFile(out_path);
  r.err = ReadFile(err_path);
  return r;
}

int FreePort() {
  // Below the kernel's ephemeral range (32768 and up here), so that no
  // simulator bound to port 0 can take the port between this check and the
  // adb server's start.
  static std::mt19937 rng(unsigned(getpid()) * 7919u +
                          unsigned(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (;;) {
    int port = 20000 + int(rng() % 12000);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return port;
  }
}

Devsim::Devsim(std::vector<std::string> args) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  std::string tmp = "TMPDIR=" + tmp_.path();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(pipefd[1], 1);
    close(pipefd[0]);
    close(pipefd[1]);
    putenv(tmp.data());
    std::vector<char*> argv = {const_cast<char*>(DEVSIM_EXE)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string line;
  char c;
  while (read(pipefd[0], &c, 1) == 1 && c != '\n') line += c;
  close(pipefd[0]);
  const std::string prefix = "ready 127.0.0.1:";
  if (line.starts_with(prefix)) port_ = std::atoi(line.c_str() + prefix.size());
}

int Devsim::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Devsim::~Devsim() { Stop(); }

Adb::Adb() : port_(std::to_string(FreePort())) {}

Adb::~Adb() { (*this)({"kill-server"}, "", 20); }

Result Adb::operator()(std::vector<std::string> args, const std::string& cwd, int timeout_s) const {
  args.insert(args.begin(), "adb");
  return RunCommand(args, cwd, timeout_s,
                    {"ANDROID_ADB_SERVER_PORT=" + port_, "HOME=" + home_.path()});
}

std::string Adb::State(const std::string& serial) const {
  Result r = (*this)({"devices"});
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(serial + "\t")) return line.substr(serial.size() + 1);
  }
  return "";
}

bool Adb::Connect(const Devsim& d) const {
  Result r = (*this)({"connect", d.serial()}, "", 20);
  if (r.status != 0 || r.out.find("connected to") == std::string::npos) {
    std::fprintf(stderr, "adb connect: %s%s", r.out.c_str(), r.err.c_str());
    return false;
  }
  for (int i = 0; i < 100; ++i) {
    if (!State(d.serial()).empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool HaveTool(const std::string& name) {
  return RunCommand({"sh", "-c", "command -v " + name}).status == 0;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string Devsim::DeviceRoot() const {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(tmp_.path(), ec)) {
    if (e.path().filename().string().starts_with("kestrel-devsim.")) return e.path() / "root";
  }
  return "";
}

KeyedExe::KeyedExe(const std::string& source) {
  exe = dir.path() + "/kestrel";
  std::filesystem::copy_file(source, exe);
  RunCommand({"age-keygen", "-o", keys.path() + "/id.txt"});
  pub = RunCommand({"age-keygen", "-y", keys.path() + "/id.txt"}).out;
}

void KeyedExe::WriteKey() const { WriteFile(dir.path() + "/key.txt", pub); }

std::string KeyedExe::Archive() const {
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().string().ends_with(".zip.age")) return e.path();
  }
  return "";
}

int KeyedExe::Decrypt(const std::string& zip) const {
  std::filesystem::remove(zip);
  return RunCommand({"age", "-d", "-i", keys.path() + "/id.txt", "-o", zip, Archive()}).status;
}

#ifdef KESTREL_EXE
KestrelRun::KestrelRun() : KestrelRun(KESTREL_EXE) {}
#endif

KestrelRun::KestrelRun(std::string exe) : exe_(std::move(exe)), port_(std::to_string(FreePort())) {}

KestrelRun::~KestrelRun() { RunCommand({"adb", "kill-server"}, "", 20, Env()); }

std::vector<std::string> KestrelRun::Env() const {
  return {"ANDROID_ADB_SERVER_PORT=" + port_, "HOME=" + home_.path(), "TMPDIR=" + tmp_.path(),
          "XDG_RUNTIME_DIR=" + runtime_.path()};
}

std::vector<std::string> KestrelRun::Argv(const Devsim& phone,
                                          const std::vector<std::string>& args) const {
  std::vector<std::string> argv{exe_, "-c", phone.serial()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result KestrelRun::operator()(const Devsim& phone, const std::vector<std::string>& args,
                              const std::string& cwd) const {
  std::vector<std::string> rest{"-c", phone.serial()};
  rest.insert(rest.end(), args.begin(), args.end());
  return Run(rest, cwd);
}

Result KestrelRun::Run(const std::vector<std::string>& args, const std::string& cwd) const {
  std::vector<std::string> argv{exe_};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!pid_file.empty()) {
    argv.insert(argv.begin(), {"sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file});
  }
  return RunCommand(argv, cwd, timeout_s, Env(), answers);
}

Result KestrelRun::InNamespace(const Devsim& phone, const std::string& script,
                               const std::string& cwd) const {
  auto env = Env();
  env.push_back("KESTREL=" + exe_);
  env.push_back("ARGS=-c " + phone.serial());
  return RunCommand({"unshare", "-m", "sh", "-c", script}, cwd, timeout_s, env);
}

Result KestrelRun::Adb(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"adb"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, "", 60, Env());
}

int KestrelRun::ShareServer() const {
  std::string path = runtime_.path() + "/kestrel-adb-" + port_ + ".lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  if (fd < 0) return -1;
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string Sha256Sum(const std::string& path) {
  auto r = RunCommand({"sha256sum", path});
  return r.status == 0 ? r.out.substr(0, 64) : "no file: " + path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool WaitFor(const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool WaitUntilHung(const std::string& pid_file) {
  std::string last;
  auto still_since = std::chrono::steady_clock::now();
  return WaitFor([&] {
    std::string pid = ReadFile(pid_file);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    if (pid.empty()) return false;
    std::string stat = ReadFile("/proc/" + pid + "/stat");
    if (stat.rfind(')') == std::string::npos) return false;
    auto fields =
        Lines(std::regex_replace(stat.substr(stat.rfind(')') + 2), std::regex(" "), "\n"));
    if (fields.size() < 13) return false;
    std::string now = fields[11] + " " + fields[12];
    bool session = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string child = ReadFile(e.path().string() + "/stat");
      auto close = child.rfind(')');
      if (close == std::string::npos || child.substr(close + 2).find(" " + pid + " ") != 1) {
        continue;
      }
      now += " " + e.path().filename().string();
      std::string cmdline = ReadFile(e.path().string() + "/cmdline");
      if (cmdline.find(std::string("shell\0-T\0sh", 12)) != std::string::npos) {
        session = true;
        std::string io = ReadFile(e.path().string() + "/io");
        now += " " + io.substr(0, io.find("syscr"));
      }
    }
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
      return false;
    }
    return session && std::chrono::steady_clock::now() - still_since > std::chrono::seconds(3);
  });
}

}  // namespace devsim_test
