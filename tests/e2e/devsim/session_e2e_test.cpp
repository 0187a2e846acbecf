// The device shell session through the real adb client and the simulated
// phone: many commands in one session, each with its own output and exit
// status; a link cut mid-command; the stall limit; an interrupt; and the adb
// processes of a whole acquisition.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "adb/runner.h"
#include "adb/session.h"
#include "devsim_harness.h"
#include "platform/signals.h"
#include "support/signal_on_output.h"

namespace kestrel::adb {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class SessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!devsim_test::HaveTool("adb")) GTEST_SKIP() << "adb is not installed";
    // The runner's adb children talk to this test's own server.
    for (const auto& e : adb_.Env()) {
      auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    platform::InstallInterruptHandlers();
  }
  void TearDown() override {
    runner_.Close();
    platform::ResetInterruptsForTest();
  }
  std::unique_ptr<devsim_test::Devsim> Attach(std::vector<std::string> args = {}) {
    auto d = std::make_unique<devsim_test::Devsim>(std::move(args));
    EXPECT_TRUE(d->ok());
    if (d->ok()) {
      EXPECT_TRUE(adb_.Connect(*d));
      serial_ = d->serial();
    }
    return d;
  }
  struct Out {
    std::string text;
    Status status;
    std::string message() const { return status ? "" : status.error().message(); }
  };
  Out Run(const std::string& line, platform::Stderr err = platform::Stderr::kDiscard) {
    StringWriter sink;
    Status s = runner_.Run(CommandLine("adb", serial_, {"shell", line}), &sink, err);
    return {sink.str(), s};
  }
  // Runs the command and sends `signal` to this process as soon as its
  // first output arrives.
  Out RunSignalledOnOutput(const std::string& line, int signal) {
    testing::SignalOnOutput sink(signal);
    Status s = runner_.Run(CommandLine("adb", serial_, {"shell", line}), &sink,
                           platform::Stderr::kDiscard);
    return {sink.str(), s};
  }

  devsim_test::Adb adb_;
  std::string serial_;
  ProcessRunner processes_;
  SessionRunner runner_{processes_};
};

TEST_F(SessionE2E, ManyCommandsInOneSessionEachWithItsOwnOutcome) {
  auto d = Attach();
  for (int i = 0; i < 60; ++i) {
    auto o = Run("getprop ro.product.model");
    ASSERT_TRUE(o.status.has_value()) << o.message();
    ASSERT_EQ(o.text, "Pixel 8 Pro\n");
  }
  std::string binary("\0\x01KESTREL-END-\xff\n", 16);
  struct Case {
    std::string line;
    platform::Stderr err;
    std::string text;
    std::string error;  // empty: success
  } cases[] = {
      {"echo out; exit 3", platform::Stderr::kDiscard, "out\n", "exit status 3"},
      {"ls /no/such/folder", platform::Stderr::kDiscard, "",
       "exit status 1: ls: /no/such/folder: No such file or directory"},
      {"echo err >&2", platform::Stderr::kJoin, "err\n", ""},
      {"printf '\\000\\001KESTREL-END-\\377\\n'", platform::Stderr::kDiscard, binary, ""},
      {"exit", platform::Stderr::kDiscard, "", ""},
      {"cat; read x; echo read $?", platform::Stderr::kDiscard, "read 1\n", ""},
      {"cd /data/local/tmp; id -u", platform::Stderr::kDiscard, "2000\n", ""},
      {"pwd", platform::Stderr::kDiscard, "/\n", ""},
      {"[ -f '/data/local/tmp/none' ] || echo 1", platform::Stderr::kDiscard, "1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto o = Run(c.line, c.err);
    EXPECT_EQ(o.text, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(o.status.has_value()) << o.message();
    } else {
      EXPECT_EQ(o.message(), c.error);
    }
  }
  EXPECT_EQ(runner_.counts().sessions, 1u);
  EXPECT_FALSE(runner_.gave_up());
}

TEST_F(SessionE2E, ALinkCutMidCommandFailsThatCommandAndTheNextWorks) {
  auto d = Attach({"--set", "fault.drop=100000"});
  ASSERT_EQ(Run("echo first").text, "first\n");
  auto o = Run("head -c 300000 /dev/zero");
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(IsIncomplete(o.status.error())) << o.message();
  EXPECT_THAT(o.message(),
              HasSubstr("output incomplete: the connection to the device ended after"));
  EXPECT_GT(o.text.size(), 0u);
  EXPECT_LT(o.text.size(), 100000u);
  EXPECT_EQ(o.text, std::string(o.text.size(), '\0')) << "what arrived is kept as it came";
  // The phone is attached again; the next command gets a new session.
  ASSERT_TRUE(adb_.Connect(*d));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (adb_.State(d->serial()) != "device" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(adb_.State(d->serial()), "device");
  auto next = Run("echo again");
  EXPECT_TRUE(next.status.has_value()) << next.message();
  EXPECT_EQ(next.text, "again\n");
  EXPECT_EQ(runner_.counts().sessions, 2u);
}

TEST_F(SessionE2E, TheStallLimitAndAnInterruptStopTheCommandInTheSession) {
  auto d = Attach();
  runner_.SetStallLimit(500ms);
  auto o = Run("echo partial; sleep 30");
  EXPECT_EQ(o.message(),
            "output incomplete: the device command was stopped after 8 bytes: no data for 0.5 "
            "seconds");
  EXPECT_EQ(o.text, "partial\n");
  runner_.SetStallLimit(std::chrono::minutes(10));
  EXPECT_EQ(Run("echo next").text, "next\n");

  auto started = std::chrono::steady_clock::now();
  // Longer than the end marker, so that the session passes some of it on
  // before the command ends.
  const std::string partial(60, 'p');
  o = RunSignalledOnOutput("echo " + partial + "; sleep 30", SIGTERM);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(o.message(), "terminated (SIGTERM): the device command was stopped after 61 bytes");
  EXPECT_EQ(o.text, partial + "\n");
  platform::BeginFinishing();
  EXPECT_EQ(Run("echo finishing").text, "finishing\n");
}

// A whole acquisition through an adb that logs every start: the small
// commands share a session, so the count stays far below one process per
// command (127 for this profile before the session).
TEST_F(SessionE2E, AWholeAcquisitionStartsFewAdbProcesses) {
  auto d = Attach();
  devsim_test::TempDir work;
  const std::string bin = work.path() + "/bin", calls = work.path() + "/calls";
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  auto real = devsim_test::RunCommand({"sh", "-c", "command -v adb"});
  std::string real_adb = real.out.substr(0, real.out.find('\n'));
  devsim_test::WriteFile(bin + "/adb", "#!/bin/sh\necho \"$1 $2 $3 $4\" >> '" + calls +
                                           "'\nexec '" + real_adb + "' \"$@\"\n");
  ASSERT_EQ(::chmod((bin + "/adb").c_str(), 0755), 0);
  auto env = adb_.Env();
  env.push_back("PATH=" + bin + ":" + ::getenv("PATH"));
  auto r = devsim_test::RunCommand({KESTREL_EXE, "-c", d->serial(), "-o", "case"}, work.path(), 220,
                                   env, std::string(16, '\n'));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Acquisition completed."));
  std::string log = devsim_test::ReadFile(calls);
  auto lines = std::count(log.begin(), log.end(), '\n');
  size_t shells = 0;
  for (size_t at = log.find(" shell "); at != std::string::npos; at = log.find(" shell ", at + 1)) {
    ++shells;
  }
  // The copies (exec-out, pull), the backup and the bug report keep a
  // process each; the shell commands share one.
  EXPECT_EQ(shells, 1u) << log;
  EXPECT_GT(lines, 5);
  EXPECT_LE(lines, 70) << log;
  EXPECT_TRUE(devsim_test::ReadFile(work.path() + "/case/getprop.txt").find("ro.product.model") !=
              std::string::npos);
}

}  // namespace
}  // namespace kestrel::adb
