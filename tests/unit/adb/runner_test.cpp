// The completeness trailer: what the runner sends to adb, and how the end of
// a device command's output is read back, whatever the chunks it arrives in.
#include "adb/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "adb/adb.h"
#include "adb/trailer.h"
#include "support/fake_adb.h"

namespace kestrel::adb {
namespace {

using V = std::vector<std::string>;

TEST(Trailer, CommandLines) {
  const std::string t = "s=$?;echo;echo M $s";
  EXPECT_EQ(WithTrailer({"adb", "shell", "getprop"}, "M"),
            (V{"adb", "shell", "getprop", "\n" + t}));
  // exec-out: one command line, the words quoted as adb would, stderr kept
  // out of the data.
  EXPECT_EQ(WithTrailer({"adb", "-s", "S", "exec-out", "cat", "/a b/it's"}, "M"),
            (V{"adb", "-s", "S", "exec-out", "cat '/a b/it'\\''s' 2>/dev/null\n" + t}));
}

// Feeds `stream` to a TrailerSink in chunks of `chunk` bytes.
struct Fed {
  std::string data;
  Result<int> status;
};
Fed Feed(const std::string& stream, size_t chunk) {
  StringWriter out;
  TrailerSink sink(&out, "KESTREL-END-00ff");
  for (size_t i = 0; i < stream.size(); i += chunk) {
    EXPECT_TRUE(sink.Write(std::string_view(stream).substr(i, chunk)).has_value());
  }
  auto status = sink.Finish({});
  return {out.str(), status};
}

TEST(Trailer, ReadBackInAnyChunks) {
  const std::string earlier = "\nKESTREL-END-00ff 0\n";  // an older command's text in the data
  struct Case {
    std::string stream;
    std::string data;
    int status;  // -1: cut
  };
  const Case cases[] = {
      {"abc\n\nKESTREL-END-00ff 0\n", "abc\n", 0},
      {"no newline\nKESTREL-END-00ff 0\n", "no newline", 0},
      {"\nKESTREL-END-00ff 127\n", "", 127},
      {"x" + earlier + "y\nKESTREL-END-00ff 3\n", "x" + earlier + "y", 3},
      // A trailer whose last line feed begins the one that ends the stream.
      {"\nKESTREL-END-00ff 12\nKESTREL-END-00ff 3\n", "\nKESTREL-END-00ff 12", 3},
      {"abc\n\nKESTREL-END-00ff 0", "abc\n\nKESTREL-END-00ff 0", -1},  // cut inside the trailer
      {"x" + earlier + "y", "x" + earlier + "y", -1},
      {"\nKESTREL-END-00ff 1x\n", "\nKESTREL-END-00ff 1x\n", -1},
      {"", "", -1},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {1u, 3u, 7u, 4096u}) {
      auto fed = Feed(c.stream, chunk);
      EXPECT_EQ(fed.data, c.data) << c.stream << " / " << chunk;
      if (c.status < 0) {
        ASSERT_FALSE(fed.status.has_value()) << c.stream;
        EXPECT_TRUE(IsIncomplete(fed.status.error()));
        EXPECT_EQ(fed.status.error().message(),
                  "output incomplete: the connection to the device ended after " +
                      std::to_string(c.stream.size()) + " bytes");
      } else {
        ASSERT_TRUE(fed.status.has_value()) << c.stream << " / " << chunk;
        EXPECT_EQ(*fed.status, c.status);
      }
    }
  }
}

// A long output is not held back until its end: only what may be the
// trailer waits for the next bytes.
TEST(Trailer, TheBulkPassesOnAsItArrives) {
  StringWriter out;
  TrailerSink sink(&out, "KESTREL-END-00ff");
  const std::string data(4096, 'x');
  ASSERT_TRUE(sink.Write(data).has_value());
  EXPECT_GE(out.str().size(), data.size() - 64);
  ASSERT_TRUE(sink.Write("\nKESTREL-END-00ff 0\n").has_value());
  EXPECT_EQ(*sink.Finish({}), 0);
  EXPECT_EQ(out.str(), data);
}

using namespace std::chrono_literals;

// adb's own reason for a failure, from its standard error, is part of the
// error: on one line, with control characters shown as escapes.
TEST(RunnerErrors, CarryAdbsWords) {
  testing::FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "pull /a /tmp/x") echo "adb: error: failed to stat remote object '/a': No such file" >&2; exit 1;;
    bugreport*) printf '[  9%%] generating\n' ; printf 'adb: device failed to take a zipped bugreport:\n\033[2J it broke\n' >&2; exit 255;;
    "exec-out cat /gone") echo "error: device offline" >&2; adb_fails 1;;
    "shell cat /locked") echo "cat: /locked: Permission denied" >&2; exit 1;;
  esac)");
  ADB a = fake.Handle();
  auto pulled = DefaultRunner().Capture(a.CommandLine({"pull", "/a", "/tmp/x"}));
  ASSERT_FALSE(pulled.status);
  EXPECT_EQ(pulled.status.error().message(),
            "exit status 1: adb: error: failed to stat remote object '/a': No such file");
  auto report = DefaultRunner().Run(a.CommandLine({"bugreport", "bugreport.zip"}), nullptr);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(),
            "exit status 255: adb: device failed to take a zipped bugreport: \\x1b[2J it broke");
  StringWriter sink;
  auto streamed = DefaultRunner().Run(a.CommandLine({"exec-out", "cat", "/gone"}), &sink);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_TRUE(IsIncomplete(streamed.error()));
  EXPECT_EQ(streamed.error().message(),
            "output incomplete: the connection to the device ended after 0 bytes (adb: exit "
            "status 1: error: device offline)");
  auto shell = a.Shell({"cat", "/locked"});
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.status.error().message(), "exit status 1: cat: /locked: Permission denied");
}

// A command that sends nothing past the stall limit is stopped and reported
// like a cut, with what it sent kept; with or without an output sink.
TEST(RunnerStall, SilentCommandsAreStopped) {
  ProcessRunner runner;
  runner.SetStallLimit(1s);
  testing::FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    "shell dumpsys") printf 'first part'; sleep 8;;
    backup*) sleep 8;;
  esac)");
  ADB a = fake.Handle("S");
  a.runner = &runner;
  auto start = std::chrono::steady_clock::now();
  StringWriter sink;
  auto s = a.ShellTo({"dumpsys"}, &sink);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(IsIncomplete(s.error()));
  EXPECT_EQ(s.error().message(),
            "output incomplete: the device command was stopped after 10 bytes: no data for 1 "
            "second");
  EXPECT_EQ(sink.str(), "first part");
  auto backup = runner.Run(a.CommandLine({"backup", "-nocompress", "-all"}), nullptr);
  ASSERT_FALSE(backup.has_value());
  EXPECT_TRUE(IsIncomplete(backup.error()));
  EXPECT_THAT(backup.error().message(),
              ::testing::StartsWith("adb backup was stopped after 0 bytes: no data for 1 second"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
}

// adb bugreport waits without end for a device that is gone; that ends the
// command at once, with a clear error.
TEST(RunnerStall, BugreportForAGoneDeviceEndsAtOnce) {
  testing::FakeAdb fake;
  fake.Scenario(R"(case "$key" in
    bugreport*) echo "- waiting for device -" >&2; sleep 8;;
    "shell dumpsys") echo "- waiting for device -" >&2; sleep 1; echo done;;
  esac)");
  ADB a = fake.Handle("S");
  auto start = std::chrono::steady_clock::now();
  auto s = DefaultRunner().Run(a.CommandLine({"bugreport", "bugreport.zip"}), nullptr);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(IsIncomplete(s.error()));
  EXPECT_EQ(s.error().message(),
            "the device is not reachable: adb bugreport is waiting for it (\"- waiting for "
            "device -\")");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  // What a device command writes on its standard error is the phone's: it
  // does not end the command.
  auto shell = a.Shell({"dumpsys"});
  EXPECT_TRUE(shell) << shell.status.error().message();
  EXPECT_EQ(shell.text, "done");
}

TEST(RunnerErrors, AdbWordsOnOneLine) {
  EXPECT_EQ(AdbWords("\n  error: closed \n\n"), "error: closed");
  EXPECT_EQ(AdbWords("a\r\nb\tc\n"), "a; b c");
  EXPECT_EQ(AdbWords("\x1b]0;title\x07x"), "\\x1b]0;title\\x07x");
  EXPECT_EQ(AdbWords(std::string(1000, 'y')).size(), 503u);  // 500 and "..."
}

}  // namespace
}  // namespace kestrel::adb
