// The bridge to the phone in whole runs through the real adb: the phone that
// was named is the phone acquired (or none), a phone that asks for
// authorization is said to, a silent device command cannot hang the run, and
// SIGTERM ends the Intrusion Logging wait and the run.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::Devsim;
using devsim_test::ReadFile;
using devsim_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// kestrel with its own adb server port, HOME and runtime folder; its process
// id goes to `pid_file` so a test can signal it.
class KestrelRun {
 public:
  KestrelRun() : port_(std::to_string(devsim_test::FreePort())) {}
  ~KestrelRun() { devsim_test::RunCommand({"adb", "kill-server"}, "", 20, Env()); }

  devsim_test::Result operator()(const std::vector<std::string>& args, const std::string& cwd,
                                 int timeout_s, const std::string& answers = "",
                                 const std::string& pid_file = "/dev/null") const {
    std::vector<std::string> argv{"sh", "-c", "echo $$ > \"$0\"; exec \"$@\"", pid_file,
                                  KESTREL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    return devsim_test::RunCommand(argv, cwd, timeout_s, Env(), answers);
  }
  // adb on the run's own server.
  devsim_test::Result Adb(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"adb"};
    argv.insert(argv.end(), args.begin(), args.end());
    return devsim_test::RunCommand(argv, "", 30, Env());
  }
  // Holds the lock of the run's adb server as another kestrel run would,
  // so that the run leaves the server (and the phones attached to it) as
  // they are. Released with the object.
  int ShareServer() const {
    std::string path = runtime_.path() + "/kestrel-adb-" + port_ + ".lock";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0) return -1;
    return fd;
  }

 private:
  std::vector<std::string> Env() const {
    return {"ANDROID_ADB_SERVER_PORT=" + port_, "HOME=" + home_.path(),
            "XDG_RUNTIME_DIR=" + runtime_.path()};
  }
  TempDir home_, runtime_;
  std::string port_;
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A -c address that refuses while another phone is attached: the connect is
// tried again with adb's reason, and the other phone is never acquired.
TEST(Bridge, AFailedConnectNeverTakesAnotherPhone) {
  Devsim other;
  ASSERT_TRUE(other.ok());
  KestrelRun kestrel;
  int held = kestrel.ShareServer();
  ASSERT_GE(held, 0);
  ASSERT_THAT(kestrel.Adb({"connect", other.serial()}).out, HasSubstr("connected to"));
  TempDir work;
  std::string closed = "127.0.0.1:" + std::to_string(devsim_test::FreePort());
  auto r = kestrel({"-c", closed, "-m", "getprop", "-o", "case"}, work.path(), 12);
  ::close(held);

  EXPECT_GE(Count(r.out, "Failed to connect to " + closed + ": failed to connect to '" + closed +
                             "': Connection refused. Trying again in 5 seconds..."),
            2)
      << r.out;
  EXPECT_THAT(r.out, Not(HasSubstr("Started new acquisition")));
  EXPECT_FALSE(fs::exists(work.path() + "/case"));
}

// A phone that has not accepted this workstation yet: adb answers "failed
// to authenticate"; the run says what to do on the phone and waits for it.
TEST(Bridge, APhoneThatAsksForAuthorizationIsWaitedFor) {
  Devsim phone({"--set", "auth=unauthorized"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel({"-c", phone.serial(), "-m", "getprop"}, work.path(), 12);
  EXPECT_THAT(r.out, HasSubstr("The phone at " + phone.serial() +
                               " asks for authorization: unlock it and accept the debugging "
                               "prompt on its screen"));
  EXPECT_THAT(r.out, HasSubstr("The phone " + phone.serial() +
                               " is unauthorized: unlock it and accept the debugging prompt on its "
                               "screen (\"Allow USB debugging?\"). Trying again in 5 seconds..."));
  EXPECT_THAT(r.out, Not(HasSubstr("Started new acquisition")));
}

// A device command that never answers is stopped at the stall limit and
// reported as incomplete; the run finishes.
TEST(Bridge, ASilentCommandIsStoppedAtTheStallLimit) {
  Devsim phone({"--set", "fault.hang=dumpsys"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto started = std::chrono::steady_clock::now();
  auto r = kestrel({"-c", phone.serial(), "-m", "dumpsys", "-o", "case", "-stall-limit", "0.05"},
                   work.path(), 120);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module dumpsys: "));
  EXPECT_THAT(r.out, HasSubstr("was stopped after 0 bytes: no data for 3 seconds"));
  EXPECT_THAT(r.out, HasSubstr("Acquisition completed."));
  EXPECT_TRUE(fs::exists(work.path() + "/case/hashes.csv"));
}

// SIGTERM during the Intrusion Logging wait ends the wait and the run, as it
// does elsewhere (Ctrl+C ends only the wait).
TEST(Bridge, SigtermEndsTheIntrusionLoggingWaitAndTheRun) {
  Devsim phone({"--set", "aapm=1"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  std::string pid_file = work.path() + "/pid", log = work.path() + "/case/command.log";
  devsim_test::Result r;
  std::thread run([&] {
    r = kestrel({"-c", phone.serial(), "-m", "intrusion_logs", "-o", "case"}, work.path(), 120,
                "1\n", pid_file);
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (ReadFile(log).find("Waiting for intrusion logs") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool waiting = ReadFile(log).find("Waiting for intrusion logs") != std::string::npos;
  auto signalled = std::chrono::steady_clock::now();
  if (waiting) ::kill(std::stoi(ReadFile(pid_file)), SIGTERM);
  run.join();
  ASSERT_TRUE(waiting) << r.out;

  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20));
  EXPECT_EQ(r.status, 143) << r.out;
  std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("terminated (SIGTERM): the wait for intrusion logs ends, and so "
                              "does the acquisition."));
  EXPECT_THAT(text, Not(HasSubstr("Ctrl+C detected")));
  EXPECT_THAT(text, HasSubstr("Acquisition interrupted: terminated received"));
  EXPECT_TRUE(fs::exists(work.path() + "/case/hashes.csv"));
}

}  // namespace
