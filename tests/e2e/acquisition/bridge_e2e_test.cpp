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
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A -c address that refuses while another phone is attached: the connect is
// tried again (adb's reason said once: the repeats are quiet), and the other
// phone is never acquired.
TEST(Bridge, AFailedConnectNeverTakesAnotherPhone) {
  Devsim other;
  ASSERT_TRUE(other.ok());
  KestrelRun kestrel;
  int held = kestrel.ShareServer();
  ASSERT_GE(held, 0);
  ASSERT_THAT(kestrel.Adb({"connect", other.serial()}).out, HasSubstr("connected to"));
  TempDir work;
  std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  kestrel.timeout_s = 12;
  auto r = kestrel.Run({"-c", closed, "-m", "getprop", "-o", "case"}, work.path());
  ::close(held);

  EXPECT_EQ(Count(r.out, "Failed to connect to " + closed + ": failed to connect to '" + closed +
                             "': Connection refused. Trying again in 5 seconds..."),
            1)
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
  kestrel.timeout_s = 12;
  auto r = kestrel.Run({"-c", phone.serial(), "-m", "getprop"}, work.path());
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
  Devsim phone({"--set", "fault.hang='dumpsys'"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto started = std::chrono::steady_clock::now();
  kestrel.timeout_s = 120;
  auto r = kestrel.Run(
      {"-c", phone.serial(), "-m", "dumpsys", "-o", "case", "-stall-limit", "0.05"}, work.path());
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
  Result r;
  kestrel.timeout_s = 120;
  kestrel.answers = "1\n";
  kestrel.pid_file = pid_file;
  std::thread run([&] {
    r = kestrel.Run({"-c", phone.serial(), "-m", "intrusion_logs", "-o", "case"}, work.path());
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
