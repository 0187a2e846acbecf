// The device shell session: the end of each command found in the stream,
// and the session runner against a stand-in adb whose "device" is this
// machine's sh.
#include "adb/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "adb/trailer.h"
#include "platform/signals.h"
#include "support/scratch.h"
#include "support/signal_on_output.h"

namespace kestrel::adb {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kMarker = "KESTREL-END-0123456789abcdef";

struct Scanned {
  std::string data;
  bool done = false;
  int status = -1;
  std::string after;
};

Scanned Scan(const std::string& stream, size_t chunk) {
  StringWriter out;
  TrailerScanner scanner(&out, kMarker);
  for (size_t i = 0; i < stream.size(); i += chunk) {
    EXPECT_TRUE(scanner.Write(std::string_view(stream).substr(i, chunk)).has_value());
  }
  return {out.str(), scanner.done(), scanner.status(), scanner.after()};
}

// Whatever the pieces the stream arrives in (a marker split across writes
// included), the trailer is found exactly at the end of the command's
// output, and text that only resembles it is data.
TEST(TrailerScanner, FindsTheEndInAnyChunks) {
  const std::string t = "\n" + kMarker + " ";
  std::string binary(
      "\0\xff"
      "KESTREL-END-"
      "\n\x01",
      16);
  struct Case {
    std::string stream;
    std::string data;  // what reached the sink
    bool done;
    int status;
    std::string after;
  };
  const Case cases[] = {
      {"abc\n" + t + "0\n", "abc\n", true, 0, ""},
      {"no newline" + t + "3\n", "no newline", true, 3, ""},
      {t + "127\n", "", true, 127, ""},
      {binary + t + "0\n", binary, true, 0, ""},
      // A marker of another command, and this marker without a status.
      {"\nKESTREL-END-ffffffffffffffff 0\n" + t + "1\n", "\nKESTREL-END-ffffffffffffffff 0\n", true,
       1, ""},
      {"x" + t + "1x\ny" + t + "2\n", "x" + t + "1x\ny", true, 2, ""},
      {"x" + t + "1234\n" + t + "0\n", "x" + t + "1234\n", true, 0, ""},
      // Not yet ended: the possible start of the trailer is held back.
      {"abc" + t + "0", "abc", false, -1, ""},
      {"abc\n" + t.substr(0, 9), "abc\n", false, -1, ""},
      {"plain", "", false, -1, ""},
      // What follows the trailer is not the command's.
      {"a" + t + "0\nlate", "a", true, 0, "late"},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1u, 2u, 5u, 29u, 4096u}) {
      auto s = Scan(c.stream, chunk);
      SCOPED_TRACE(::testing::PrintToString(c.stream) + " in pieces of " + std::to_string(chunk));
      EXPECT_EQ(s.done, c.done);
      if (c.done) {
        EXPECT_EQ(s.data, c.data);
        EXPECT_EQ(s.status, c.status);
        EXPECT_EQ(s.after, c.after);
      } else {
        // Only bytes that cannot begin the trailer went on.
        EXPECT_TRUE(c.stream.starts_with(s.data));
        EXPECT_LE(s.data.size(), c.stream.size());
      }
    }
  }
}

TEST(TrailerScanner, ACutPassesOnEverythingThatArrived) {
  StringWriter out;
  TrailerScanner scanner(&out, kMarker);
  const std::string stream = "partial\n\n" + kMarker + " 1";
  ASSERT_TRUE(scanner.Write(stream).has_value());
  Error cut = scanner.Cut(Fail("exit status 1: error: closed"));
  EXPECT_TRUE(IsIncomplete(cut));
  EXPECT_EQ(cut.message(), "output incomplete: the connection to the device ended after " +
                               std::to_string(stream.size()) +
                               " bytes (adb: exit status 1: error: closed)");
  EXPECT_EQ(out.str(), stream);
}

TEST(ErrorEndScanner, KeepsTheTextBeforeTheEndInAnyChunks) {
  const std::string tail = "\n" + kMarker + "\n";
  for (const std::string& text :
       {std::string(), std::string("oops\n"), std::string("no newline"), std::string(20000, 'e')}) {
    for (size_t chunk : {1u, 3u, 17u, 65536u}) {
      ErrorEndScanner scanner(kMarker);
      std::string stream = text + tail;
      for (size_t i = 0; i < stream.size(); i += chunk) {
        EXPECT_FALSE(scanner.done());
        scanner.Write(std::string_view(stream).substr(i, chunk));
      }
      EXPECT_TRUE(scanner.done());
      EXPECT_EQ(scanner.text(), text.substr(0, 16 * 1024)) << chunk;
    }
  }
}

TEST(SessionRequest, TheCommandLineIsOneWordOfTheSessionShell) {
  EXPECT_EQ(SessionRequest("ls '/a b' 2>/dev/null", "M", platform::Stderr::kDiscard),
            "( eval 'ls '\\''/a b'\\'' 2>/dev/null' ) </dev/null\n"
            "s=$?;echo >&2 '\nM';echo '\nM '$s\n");
  EXPECT_THAT(SessionRequest("x", "M", platform::Stderr::kJoin), HasSubstr("</dev/null 2>&1\n"));
}

// A stand-in adb: `shell -T sh` runs this machine's sh on the session's
// input; `shell WORDS` runs sh -c WORDS as adb shell would on a device;
// every call is logged. STANDIN_MODE makes the session misbehave.
class StandInAdb {
 public:
  StandInAdb() {
    path_ = dir_ / "adb";
    testing::WriteFile(path_, R"SH(#!/bin/sh
echo "$1" >> "$(dirname "$0")/calls"
[ "$1" = -s ] && shift 2
case "$1" in shell|exec-out) ;; *) exit 0 ;; esac
shift
if [ "$1" = -T ]; then
  case "$(cat "$(dirname "$0")/mode" 2>/dev/null)" in
    echo) exec cat ;;
    silent) exec sleep 60 ;;
    held) exec python3 "$(dirname "$0")/held.py" ;;
    gone) echo "error: device offline" >&2; exit 1 ;;
  esac
  exec sh
fi
exec sh -c "$*"
)SH");
    ::chmod(path_.c_str(), 0755);
    // Hands on the shell's output as the adb server does on its loopback
    // socket to a client that delays its acknowledgements: a piece goes at
    // once only when nothing sent waits for an acknowledgement, and the
    // acknowledgement comes only with input from the client.
    testing::WriteFile(dir_ / "held.py", R"PY(
import os, select, subprocess

def put(fd, data):
    while data:
        data = data[os.write(fd, data):]

sh = subprocess.Popen(["sh"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                      stderr=subprocess.PIPE)
outs = {sh.stdout.fileno(): 1, sh.stderr.fileno(): 2}
waiting, held, reading = False, [], True
while outs:
    ready, _, _ = select.select(list(outs) + ([0] if reading else []), [], [])
    for f in ready:
        data = os.read(f, 65536)
        if f == 0:
            if not data:
                reading = False
                sh.stdin.close()
                continue
            try:
                sh.stdin.write(data)
                sh.stdin.flush()
            except BrokenPipeError:
                pass
            for fd, piece in held:
                put(fd, piece)
            waiting, held = bool(held), []
        elif not data:
            del outs[f]
        elif waiting:
            held.append((outs[f], data))
        else:
            put(outs[f], data)
            waiting = True
for fd, piece in held:
    put(fd, piece)
sh.wait()
)PY");
  }
  void Mode(const std::string& mode) { testing::WriteFile(dir_ / "mode", mode); }
  std::vector<std::string> argv(std::vector<std::string> words) const {
    std::vector<std::string> v{path_, "-s", "S", "shell"};
    v.insert(v.end(), words.begin(), words.end());
    return v;
  }
  int Calls() const {
    std::string log = testing::ReadFile(dir_ / "calls");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

 private:
  testing::ScratchDir dir_;
  std::string path_;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::InstallInterruptHandlers(); }
  void TearDown() override { platform::ResetInterruptsForTest(); }
  struct Out {
    std::string text;
    Status status;
  };
  Out Run(std::vector<std::string> words, platform::Stderr err = platform::Stderr::kDiscard) {
    StringWriter sink;
    Status s = runner_.Run(adb_.argv(std::move(words)), &sink, err);
    return {sink.str(), s};
  }
  // Runs the command and sends `signal` to this process as soon as its
  // first output arrives, so the command is surely running when it comes.
  Out RunSignalledOnOutput(std::vector<std::string> words, int signal) {
    testing::SignalOnOutput sink(signal);
    Status s = runner_.Run(adb_.argv(std::move(words)), &sink, platform::Stderr::kDiscard);
    return {sink.str(), s};
  }
  std::string Message(const Out& o) { return o.status ? "" : o.status.error().message(); }

  StandInAdb adb_;
  ProcessRunner processes_;
  SessionRunner runner_{processes_};
};

TEST_F(SessionTest, ManyCommandsShareOneSessionEachWithItsOwnOutcome) {
  for (int i = 0; i < 40; ++i) {
    auto o = Run({"echo", std::to_string(i)});
    ASSERT_TRUE(o.status.has_value()) << Message(o);
    EXPECT_EQ(o.text, std::to_string(i) + "\n");
  }
  std::string binary("\0\x01KESTREL-END-\xff\n", 16);
  struct Case {
    std::vector<std::string> words;
    platform::Stderr err;
    std::string text;
    std::string error;  // empty: success
  } cases[] = {
      {{"echo out; exit 3"}, platform::Stderr::kDiscard, "out\n", "exit status 3"},
      {{"echo", "oops", ">&2;", "exit", "2"},
       platform::Stderr::kDiscard,
       "",
       "exit status 2: oops"},
      {{"echo", "oops", ">&2"}, platform::Stderr::kJoin, "oops\n", ""},
      {{"printf", "'\\000\\001KESTREL-END-\\377\\n'"}, platform::Stderr::kDiscard, binary, ""},
      {{"printf", "'no newline'"}, platform::Stderr::kDiscard, "no newline", ""},
      {{"exit"}, platform::Stderr::kDiscard, "", ""},
      {{"cat"}, platform::Stderr::kDiscard, "", ""},  // reads nothing of the session's input
      {{"cd /; X=1; echo", "'it''s'"}, platform::Stderr::kDiscard, "its\n", ""},
      {{"pwd; echo $X"},
       platform::Stderr::kDiscard,
       std::filesystem::current_path().string() + "\n\n",
       ""},
      {{"'if"}, platform::Stderr::kDiscard, "", "exit status"},  // a broken line stays its own
      {{"echo after"}, platform::Stderr::kDiscard, "after\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto o = Run(c.words, c.err);
    EXPECT_EQ(o.text, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(o.status.has_value()) << Message(o);
    } else {
      ASSERT_FALSE(o.status.has_value());
      EXPECT_THAT(Message(o), ::testing::StartsWith(c.error));
    }
  }
  EXPECT_EQ(runner_.counts().sessions, 1u);
  EXPECT_EQ(adb_.Calls(), 1) << "one adb process for every command";
}

TEST_F(SessionTest, ASessionCutMidCommandFailsItAndTheNextStartsAfresh) {
  ASSERT_TRUE(Run({"true"}).status.has_value());
  // The session's shell itself is killed: the link to the device is gone.
  auto o = Run({"printf partial; kill -9 $$; sleep 5"});
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(IsIncomplete(o.status.error()));
  EXPECT_EQ(Message(o),
            "output incomplete: the connection to the device ended after 7 bytes (adb: signal: "
            "killed)");
  EXPECT_EQ(o.text, "partial");
  auto next = Run({"echo", "again"});
  EXPECT_TRUE(next.status.has_value()) << Message(next);
  EXPECT_EQ(next.text, "again\n");
  EXPECT_EQ(runner_.counts().sessions, 2u);
}

TEST_F(SessionTest, ASilentCommandIsStoppedAtTheStallLimit) {
  runner_.SetStallLimit(300ms);
  auto started = std::chrono::steady_clock::now();
  auto o = Run({"printf x; sleep 20"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(IsIncomplete(o.status.error()));
  EXPECT_EQ(Message(o),
            "output incomplete: the device command was stopped after 1 bytes: no data for 0.3 "
            "seconds");
  EXPECT_EQ(o.text, "x");
  EXPECT_EQ(Run({"echo", "next"}).text, "next\n");
  // A command handed on to the process runner keeps the limit.
  std::vector<std::string> argv = adb_.argv({});
  argv.resize(3);
  argv.insert(argv.end(), {"exec-out", "printf y; sleep 20"});
  StringWriter sink;
  started = std::chrono::steady_clock::now();
  Status s = runner_.Run(argv, &sink);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "output incomplete: the device command was stopped after 1 bytes: no data for 0.3 "
            "seconds");
  EXPECT_EQ(sink.str(), "y");
  EXPECT_EQ(runner_.counts().handed_on, 1u);
}

TEST_F(SessionTest, AnInterruptStopsTheCommandAndCommandsRunAgainWhenFinishing) {
  ASSERT_TRUE(Run({"true"}).status.has_value());
  // Longer than the end marker, so that the session passes some of it on
  // before the command ends.
  const std::string partial(60, 'p');
  auto o = RunSignalledOnOutput({"echo " + partial + "; sleep 20"}, SIGINT);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(IsIncomplete(o.status.error()));
  EXPECT_EQ(Message(o), "interrupted (Ctrl+C): the device command was stopped after 61 bytes");
  EXPECT_EQ(o.text, partial + "\n");
  EXPECT_FALSE(Run({"echo", "refused"}).status.has_value()) << "nothing new starts";
  platform::BeginFinishing();
  EXPECT_EQ(Run({"echo", "finishing"}).text, "finishing\n");
}

TEST_F(SessionTest, ASinkThatRefusesGetsItsOwnErrorBack) {
  class Refusing : public Writer {
   public:
    Status Write(std::string_view) override { return Fail("disk full"); }
  } refusing;
  Status s = runner_.Run(adb_.argv({"yes | head -c 1000000"}), &refusing);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "disk full");
  EXPECT_EQ(Run({"echo", "next"}).text, "next\n");
}

TEST_F(SessionTest, AMisbehavingSessionMeansOneProcessPerCommand) {
  for (const char* mode : {"echo", "silent"}) {
    SCOPED_TRACE(mode);
    StandInAdb adb;
    adb.Mode(mode);
    ProcessRunner processes;
    SessionRunner runner(processes);
    runner.SetProbeTimeout(500ms);
    for (int i = 0; i < 3; ++i) {
      StringWriter sink;
      auto started = std::chrono::steady_clock::now();
      Status s = runner.Run(adb.argv({"echo", "ok;", "(exit 4)"}), &sink);
      EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), "exit status 4");
      EXPECT_EQ(sink.str(), "ok\n");
    }
    EXPECT_TRUE(runner.gave_up());
    EXPECT_EQ(runner.counts().in_session, 0u);
    EXPECT_EQ(adb.Calls(), 1 + 3) << "one try, then a process per command";
  }
}

// adb hands each small piece of the answer over only once the one before is
// acknowledged, and the client acknowledges only when it sends: the session
// gives it something to send, so no command waits for a delayed
// acknowledgement (here: forever).
TEST_F(SessionTest, EachPieceIsAcknowledgedWithoutWaiting) {
  adb_.Mode("held");
  // A piece left waiting for its acknowledgement would hold its command
  // until this limit; the limit is far above what a loaded machine needs.
  runner_.SetStallLimit(30s);
  struct Case {
    std::vector<std::string> words;
    std::string text;
  } cases[] = {
      {{"echo out; echo err >&2; echo more"}, "out\nmore\n"},
      {{"true"}, ""},
      {{"printf a; sleep 0.1; printf b; sleep 0.1; echo c >&2; printf d"}, "abd"},
      {{"echo", "last"}, "last\n"},
      // A piece of some KiB is as small to the socket as a line (one
      // segment below the loopback's 64 KiB), and its acknowledgement waits
      // the same way.
      {{"head -c 6000 /dev/zero | tr '\\0' a; echo err >&2"}, std::string(6000, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    auto o = Run(c.words);
    EXPECT_TRUE(o.status.has_value()) << Message(o);
    EXPECT_EQ(o.text, c.text);
  }
  EXPECT_FALSE(runner_.gave_up());
  EXPECT_EQ(runner_.counts().in_session, std::size(cases));
  EXPECT_EQ(adb_.Calls(), 1);
}

TEST_F(SessionTest, AnAdbThatEndsAtOnceIsTriedAgainLater) {
  adb_.Mode("gone");
  auto o = Run({"echo", "ok"});
  EXPECT_EQ(o.text, "ok\n");
  EXPECT_FALSE(runner_.gave_up());
  adb_.Mode("");
  EXPECT_EQ(Run({"echo", "back"}).text, "back\n");
  EXPECT_EQ(runner_.counts().sessions, 1u);
  EXPECT_EQ(runner_.counts().in_session, 1u);
}

TEST_F(SessionTest, OtherCommandsAndKillServerGoToTheProcessRunner) {
  ASSERT_TRUE(Run({"true"}).status.has_value());
  std::string pid = Run({"echo $$"}).text;
  ASSERT_FALSE(pid.empty());
  std::vector<std::string> argv = adb_.argv({});
  argv.resize(3);
  argv.push_back("exec-out");
  argv.push_back("echo");
  argv.push_back("hi");
  StringWriter sink;
  EXPECT_TRUE(runner_.Run(argv, &sink).has_value());
  EXPECT_EQ(sink.str(), "hi\n");
  EXPECT_EQ(runner_.counts().handed_on, 1u);
  // Stopping the server ends the session first.
  EXPECT_TRUE(runner_.Run({argv[0], "kill-server"}, nullptr).has_value());
  EXPECT_EQ(runner_.counts().handed_on, 2u);
  pid.pop_back();
  struct stat st {};
  EXPECT_NE(::stat(("/proc/" + pid).c_str(), &st), 0) << "the session's shell is gone";
}

}  // namespace
}  // namespace kestrel::adb
