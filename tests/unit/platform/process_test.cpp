#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace kestrel::platform {
namespace {

using ::testing::StartsWith;

TEST(Process, ExitStatusesAndStartFailures) {
  struct Case {
    std::vector<std::string> argv;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {{"true"}, ""},
      {{"false"}, "exit status 1"},
      {{"sh", "-c", "exit 3"}, "exit status 3"},
      {{"sh", "-c", "kill -9 $$"}, "signal: killed"},
      // A child ended by the examiner's Ctrl+C (the terminal sends it to the
      // whole process group) or by SIGTERM.
      {{"sh", "-c", "kill -INT $$"}, "interrupted (Ctrl+C)"},
      {{"sh", "-c", "kill -TERM $$"}, "terminated (SIGTERM)"},
      {{"/nonexistent/adb", "devices"}, "fork/exec /nonexistent/adb: no such file or directory"},
      {{"no-such-program-here"},
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    auto r = RunCapture(c.argv);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r.status.has_value()) << c.argv[0];
    } else {
      ASSERT_FALSE(r.status.has_value()) << c.argv[0];
      EXPECT_EQ(r.status.error().message(), c.want_error);
    }
  }
}

TEST(Process, StdinIsNullAndStderrIsJoinedOnlyWhenAsked) {
  auto r = RunCapture({"sh", "-c", "cat; echo out; echo err >&2"});
  EXPECT_EQ(r.output, "out\n");
  auto joined = RunCapture({"sh", "-c", "echo out; echo err >&2"}, Stderr::kJoin);
  EXPECT_EQ(joined.output, "out\nerr\n");
  auto failed = RunCapture({"sh", "-c", "printf partial; exit 2"});
  EXPECT_EQ(failed.output, "partial");
}

class CountingSink : public Writer {
 public:
  explicit CountingSink(uint64_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    if (total_ + data.size() > limit_) return Fail("sink is full");
    total_ += data.size();
    return {};
  }
  uint64_t total_ = 0;

 private:
  uint64_t limit_;
};

TEST(Process, LargeOutputStreamsWithoutDeadlock) {
  CountingSink sink(UINT64_MAX);
  auto s = platform::Run({"head", "-c", "200000000", "/dev/zero"}, &sink);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(sink.total_, 200000000u);
}

TEST(Process, RefusingSinkEndsTheChild) {
  // `yes` never ends by itself: only the runner killing it lets Run return.
  CountingSink sink(1 << 20);
  auto s = platform::Run({"yes"}, &sink);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "sink is full");
  EXPECT_LE(sink.total_, 1u << 20);
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The background sleep inherits standard output, as an adb server started
  // by `adb devices` does. The test's own time limit catches a runner that
  // waits for it.
  auto r = RunCapture({"sh", "-c", "sleep 600 & echo $!"});
  ASSERT_TRUE(r.status.has_value());
  pid_t grandchild = std::stoi(r.output);
  EXPECT_GT(grandchild, 0);
  kill(grandchild, SIGKILL);
}

using namespace std::chrono_literals;

struct Watched {
  Status status;
  std::string out, errors;
  std::chrono::milliseconds took;
};
Watched RunWatched(const std::vector<std::string>& argv, Watch watch, bool sink = true) {
  StringWriter out;
  std::string errors;
  watch.errors = &errors;
  auto start = std::chrono::steady_clock::now();
  Status s = Run(argv, sink ? &out : nullptr, Stderr::kDiscard, "", watch);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return {std::move(s), out.str(), errors, took};
}

// A child that sends nothing for the stall time is stopped, with or without
// a sink for its output; what it sent stays with the sink.
TEST(ProcessWatch, SilentChildIsStoppedAfterTheStallTime) {
  Watch watch;
  watch.stall_after = 1s;
  for (bool sink : {true, false}) {
    auto r = RunWatched({"sh", "-c", "printf abc; exec sleep 30"}, watch, sink);
    ASSERT_FALSE(r.status.has_value()) << sink;
    EXPECT_TRUE(IsStalled(r.status.error()));
    EXPECT_EQ(r.status.error().message(), sink ? "stopped after 3 bytes: no data for 1 second"
                                               : "stopped after 0 bytes: no data for 1 second");
    EXPECT_EQ(r.out, sink ? "abc" : "");
    EXPECT_LT(r.took, 10s);
  }
}

// Data on standard error, and progress outside the pipes (a file the child
// writes), count as signs of life; the idle notice comes once.
TEST(ProcessWatch, ProgressKeepsTheChildAlive) {
  char tmpl[] = "/tmp/process-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string file = dir + "/grows";
  Watch watch;
  watch.stall_after = 1500ms;
  watch.idle_after = 500ms;
  int notices = 0;
  watch.on_idle = [&] { ++notices; };
  watch.progress = [&]() -> uint64_t {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  };
  auto r = RunWatched({"sh", "-c",
                       "for i in 1 2 3 4 5 6; do printf x >> '" + file +
                           "'; sleep 0.6; done; echo e >&2; sleep 0.6; echo e >&2; echo done"},
                      watch);
  EXPECT_TRUE(r.status.has_value()) << r.status.error().message();
  EXPECT_EQ(r.out, "done\n");
  EXPECT_EQ(r.errors, "e\ne\n");
  EXPECT_EQ(notices, 1);
  std::filesystem::remove_all(dir);
}

// A text on standard error that means the child waits for something that
// will not come ends it at once.
TEST(ProcessWatch, GivesUpOnAWaitThatWillNotEnd) {
  Watch watch;
  watch.give_up_on = "waiting for device";
  auto r = RunWatched({"sh", "-c", "echo '- waiting for device -' >&2; exec sleep 30"}, watch);
  ASSERT_FALSE(r.status.has_value());
  EXPECT_TRUE(IsGaveUp(r.status.error()));
  EXPECT_EQ(r.status.error().message(), "- waiting for device -");
  EXPECT_LT(r.took, 10s);
}

TEST(ProcessWatch, StderrIsCollectedAndTheStatusKept) {
  auto r = RunWatched({"sh", "-c", "echo out; echo err >&2; exit 4"}, Watch{});
  ASSERT_FALSE(r.status.has_value());
  EXPECT_EQ(r.status.error().message(), "exit status 4");
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.errors, "err\n");
}

TEST(Process, LookPath) {
  EXPECT_THAT(LookPath("sh"), StartsWith("/"));
  EXPECT_EQ(LookPath("no-such-program-here"), "");
  EXPECT_EQ(LookPath("./relative"), "./relative");
}

}  // namespace
}  // namespace kestrel::platform

namespace kestrel::platform {
namespace {

// The input is the child's whole standard input, which then ends; without
// it the child reads the end at once, as from /dev/null.
TEST(Process, InputIsTheChildsWholeStandardInput) {
  Watch watch;
  watch.input = "482916\n";
  StringWriter out;
  ASSERT_TRUE(platform::Run({"sh", "-c", "cat; echo end"}, &out, Stderr::kDiscard, "", watch));
  EXPECT_EQ(out.str(), "482916\nend\n");
  StringWriter none;
  ASSERT_TRUE(platform::Run({"sh", "-c", "cat; echo end"}, &none, Stderr::kDiscard, "", Watch{}));
  EXPECT_EQ(none.str(), "end\n");
  watch.input = std::string(PIPE_BUF + 1, 'x');
  EXPECT_FALSE(platform::Run({"true"}, nullptr, Stderr::kDiscard, "", watch));
}

}  // namespace
}  // namespace kestrel::platform
