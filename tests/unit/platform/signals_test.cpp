// Interrupts of a run: the first signal is recorded, a second one ends the
// run at once, through the main thread when it may, and never in silence.
// Each case runs in a child process of its own (the handlers are the
// process's).
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace kestrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Signals : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void SignalSelfLater(int sig, std::chrono::milliseconds after) {
  std::thread([sig, after] {
    std::this_thread::sleep_for(after);
    ::kill(::getpid(), sig);
  }).detach();
}

// A second signal while finishing wakes the command that the finishing
// steps wait for, and no command starts afterwards.
TEST_F(Signals, ASecondSignalEndsTheWaitingCommandThroughTheMainThread) {
  EXPECT_EXIT(
      {
        InstallInterruptHandlers();
        EndAtOnceOnSecondSignal();
        ::kill(::getpid(), SIGTERM);
        BeginFinishing();
        if (Interrupted() || EndingAtOnce()) _exit(2);
        auto begun = Clock::now();
        SignalSelfLater(SIGTERM, std::chrono::milliseconds(200));
        Status ran = platform::Run({"sleep", "30"}, nullptr, Stderr::kDiscard);
        if (ran || !IsInterrupted(ran.error())) _exit(3);
        if (Clock::now() - begun > std::chrono::seconds(5)) _exit(4);
        if (!EndingAtOnce() || !Interrupted()) _exit(5);
        // Refused at once.
        Status next = platform::Run({"true"}, nullptr, Stderr::kDiscard);
        if (next || !IsInterrupted(next.error())) _exit(6);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The main thread does not get to end the run (it is stuck elsewhere): the
// backstop ends the program with the second signal's status; a third signal
// ends it at once.
TEST_F(Signals, ABackstopAndAThirdSignalEndTheProgram) {
  EXPECT_EXIT(
      {
        InstallInterruptHandlers();
        EndAtOnceOnSecondSignal();
        SetBackstopForTest(1);
        ::kill(::getpid(), SIGINT);
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        _exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
  EXPECT_EXIT(
      {
        InstallInterruptHandlers();
        EndAtOnceOnSecondSignal();
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        _exit(0);
      },
      ::testing::ExitedWithCode(128 + SIGTERM), "");
}

// Without the main thread's ending, and during a step with an abort note,
// the second signal ends the program in the handler, saying so.
TEST_F(Signals, ASecondSignalInTheHandlerIsNeverSilent) {
  for (bool note : {false, true}) {
    SCOPED_TRACE(note);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      InstallInterruptHandlers();
      // With a note set, the note wins over the ending through the main
      // thread; without either, the handler ends the program itself.
      if (note) {
        EndAtOnceOnSecondSignal();
        SetAbortNote("kestrel: stopped during secure storage\n", "");
      }
      ::kill(::getpid(), SIGTERM);
      ::kill(::getpid(), SIGTERM);
      ::sleep(10);
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, n);
    ::close(fds[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + SIGTERM);
    EXPECT_EQ(said, note ? "kestrel: stopped during secure storage\n"
                         : "kestrel: stopped at once by a second signal\n");
  }
}

}  // namespace
}  // namespace kestrel::platform
