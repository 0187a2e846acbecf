// Test harness: a kestrel-devsim process, an adb server of the test's own,
// and kestrel runs against them.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace devsim_test {

struct Result {
  int status = -1;  // exit status, 128+signal when killed
  std::string out;
  std::string err;
};

// Runs argv (searched on PATH) with stdin from /dev/null in folder cwd (empty:
// the current one); kills it after timeout_s seconds.
// env holds extra "NAME=value" entries; `input`, when not empty, is what the
// command reads on stdin (then the end of input).
Result RunCommand(const std::vector<std::string>& argv, const std::string& cwd = "",
                  int timeout_s = 60, const std::vector<std::string>& env = {},
                  const std::string& input = "");

// In a child process after fork: runs argv (searched on PATH) in folder cwd
// (empty: the current one) with the extra "NAME=value" entries of env,
// keeping only the standard descriptors; exits with 127 when it cannot.
[[noreturn]] void ExecInChild(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::vector<std::string>& env);

// A fresh temporary folder, removed with its content by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A free TCP port on 127.0.0.1 (best effort: nothing holds it afterwards).
int FreePort();

// One simulated phone. Its TMPDIR is a folder of its own, so a test can see
// that it removes everything it created.
class Devsim {
 public:
  explicit Devsim(std::vector<std::string> args = {});
  ~Devsim();
  // Sends SIGTERM and waits; returns the exit status.
  int Stop();
  std::string serial() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& tmpdir() const { return tmp_.path(); }
  bool ok() const { return port_ > 0; }
  // The simulated phone's "/" on the workstation ("" when not found).
  std::string DeviceRoot() const;

 private:
  TempDir tmp_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// An adb server on a port of its own; every call goes to it. The destructor
// kills the server.
class Adb {
 public:
  Adb();
  ~Adb();
  Result operator()(std::vector<std::string> args, const std::string& cwd = "",
                    int timeout_s = 60) const;
  // adb connect, then waits until the device shows up in adb devices.
  bool Connect(const Devsim& d) const;
  // The state word of serial in adb devices ("" when absent).
  std::string State(const std::string& serial) const;
  // The environment that points an adb client at this server.
  std::vector<std::string> Env() const {
    return {"ANDROID_ADB_SERVER_PORT=" + port_, "HOME=" + home_.path()};
  }

 private:
  TempDir home_;  // adb keeps its key below HOME
  std::string port_;
};

// A copy of an executable with a fresh age public key beside it (written by
// WriteKey), and the private key to open what it encrypts.
struct KeyedExe {
  explicit KeyedExe(const std::string& source);
  void WriteKey() const;
  // The encrypted archive beside the copy ("" when there is none).
  std::string Archive() const;
  // Decrypts the archive into `zip` with the reference age; its exit status.
  int Decrypt(const std::string& zip) const;
  TempDir dir, keys;
  std::string exe, pub;
};

bool HaveTool(const std::string& name);
// The names in `folder`, sorted; empty when it is no folder.
std::vector<std::string> Names(const std::string& folder);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// build/kestrel (or a copy of it, such as a KeyedExe's) run against a
// simulated phone with an adb server, HOME, TMPDIR and runtime folder of its
// own, so that runs at once never meet and a test sees what a run left
// behind. The destructor stops the adb server.
class KestrelRun {
 public:
  KestrelRun();  // build/kestrel
  explicit KestrelRun(std::string exe);
  ~KestrelRun();
  KestrelRun(const KestrelRun&) = delete;
  KestrelRun& operator=(const KestrelRun&) = delete;

  // Runs `exe -c SERIAL args...` in cwd to its end.
  Result operator()(const Devsim& phone, const std::vector<std::string>& args,
                    const std::string& cwd) const;
  // Runs `exe args...` in cwd to its end: the test names the phone, or none.
  Result Run(const std::vector<std::string>& args, const std::string& cwd) const;
  // Runs `script` with sh in a mount namespace of its own, with $KESTREL the
  // executable and $ARGS the connect option.
  Result InNamespace(const Devsim& phone, const std::string& script, const std::string& cwd) const;
  // adb on the run's own server.
  Result Adb(const std::vector<std::string>& args) const;
  // Holds the lock of the run's adb server as another kestrel run would, so
  // that the run leaves the server (and the phones attached to it) as they
  // are; the descriptor to close, -1 on failure.
  int ShareServer() const;

  // The command line of a run against `phone`, and the environment it runs in.
  std::vector<std::string> Argv(const Devsim& phone, const std::vector<std::string>& args) const;
  std::vector<std::string> Env() const;
  // The folder the runs use as their temporary folder.
  std::string TmpDir() const { return tmp_.path(); }
  const std::string& exe() const { return exe_; }

  // What each run reads on stdin (nothing when empty).
  std::string answers;
  // When set, each run's process id is written there before kestrel starts,
  // so that a test can signal it.
  std::string pid_file;
  // Seconds before a run is killed.
  int timeout_s = 240;

 private:
  std::string exe_;
  TempDir home_, tmp_, runtime_;
  std::string port_;
};

// The SHA-256 that sha256sum gives for `path` ("no file: PATH" when it
// gives none).
std::string Sha256Sum(const std::string& path);
// The lines of `text`, without their line feeds.
std::vector<std::string> Lines(const std::string& text);
// Polls done() every 20 ms until it holds; false when `seconds` pass first.
bool WaitFor(const std::function<bool()>& done, int seconds = 120);

// Waits until the run whose pid is in `pid_file` hangs in its device shell
// session: it and its adb children still for 3 seconds (no CPU time, no new
// child, no bytes through the session).
bool WaitUntilHung(const std::string& pid_file);

}  // namespace devsim_test
