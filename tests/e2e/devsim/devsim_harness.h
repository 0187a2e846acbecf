// Test harness: a kestrel-devsim process and an adb server of the test's own.
#pragma once

#include <sys/types.h>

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

}  // namespace devsim_test
