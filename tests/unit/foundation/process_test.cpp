#include "platform/process.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
      {{"/nonexistent/adb", "devices"}, "fork/exec /nonexistent/adb: no such file or directory"},
      {{"no-such-program-here"}, "exec: \"no-such-program-here\": executable file not found in $PATH"},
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

TEST(Process, LookPath) {
  EXPECT_THAT(LookPath("sh"), StartsWith("/"));
  EXPECT_EQ(LookPath("no-such-program-here"), "");
  EXPECT_EQ(LookPath("./relative"), "./relative");
}

}  // namespace
}  // namespace kestrel::platform
