// What the benchmarks rely on: the service log (--services) counts every
// stream the adb server opens, by kind, and files.logs=N fills the log and
// temporary folders with N small files that differ from one another.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "devsim_harness.h"

namespace fs = std::filesystem;
using namespace devsim_test;

namespace {

class DevsimBenchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTool("adb")) GTEST_SKIP() << "adb is not installed";
  }
  Adb adb_;
  TempDir work_;
};

TEST_F(DevsimBenchTest, ServiceLogHasOneLinePerOpenedStreamByKind) {
  const std::string log = work_.path() + "/services";
  Devsim d({"--services", log});
  ASSERT_TRUE(d.ok());
  // Exists, empty, from the moment the phone is ready.
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ("", ReadFile(log));
  ASSERT_TRUE(adb_.Connect(d));
  EXPECT_EQ("", ReadFile(log)) << "connecting opens no service";

  const std::string s = d.serial();
  const std::string pulled = work_.path() + "/props";
  const std::vector<std::vector<std::string>> steps = {
      {"shell", "echo one"},
      {"shell", "-x", "echo two"},
      {"exec-out", "echo three"},
      {"pull", "/system/etc/devsim/props", pulled},
      {"shell", "echo four;", "echo five"},
      {"backup", "-f", work_.path() + "/b.ab", "com.android.providers.telephony"},
      {"reverse", "--list"},  // a service this phone refuses
  };
  for (const auto& step : steps) {
    std::vector<std::string> args = {"-s", s};
    args.insert(args.end(), step.begin(), step.end());
    adb_(args);
  }
  EXPECT_TRUE(fs::exists(pulled));

  std::map<std::string, int> kinds;
  const auto lines = Lines(ReadFile(log));
  for (const auto& line : lines) kinds[line.substr(0, line.find('\t'))]++;
  const std::map<std::string, int> expected = {{"shell-v2", 2}, {"shell", 1},  {"exec", 1},
                                               {"sync", 1},     {"backup", 1}, {"other", 1}};
  EXPECT_EQ(expected, kinds) << ReadFile(log);
  // The name follows the kind, as the adb server sent it.
  ASSERT_EQ(7u, lines.size());
  EXPECT_EQ("shell\tshell:echo two", lines[1]);
  EXPECT_EQ("exec\texec:echo three", lines[2]);
  EXPECT_EQ("sync\tsync:", lines[3]);
  EXPECT_TRUE(lines[0].starts_with("shell-v2\tshell,v2,")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(":echo one")) << lines[0];
}

// A service name with a line feed and one longer than the cut still take
// exactly one line each.
TEST_F(DevsimBenchTest, ServiceLogKeepsEveryOpenOnOneLine) {
  const std::string log = work_.path() + "/services";
  Devsim d({"--services", log});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(adb_.Connect(d));
  const std::string s = d.serial();
  RunCommand({"adb", "-s", s, "exec-out", "echo a\necho b"}, "", 60, adb_.Env());
  RunCommand({"adb", "-s", s, "exec-out", "true " + std::string(5000, 'x')}, "", 60, adb_.Env());
  const auto lines = Lines(ReadFile(log));
  ASSERT_EQ(2u, lines.size()) << ReadFile(log);
  EXPECT_EQ("exec\texec:echo a?echo b", lines[0]);
  EXPECT_TRUE(lines[1].starts_with("exec\texec:true xxx")) << lines[1];
  EXPECT_LT(lines[1].size(), 200u);
}

TEST_F(DevsimBenchTest, FilesLogsFillsLogAndTempFoldersWithDistinctSmallFiles) {
  Devsim d({"--set", "files.logs=1k"});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(adb_.Connect(d));
  // Counted, read and told apart on the phone, as the shell user sees them.
  Result r =
      adb_({"-s", d.serial(), "shell",
            "ls /data/log/bulk-*.log | wc -l; ls /data/local/tmp/bulk-*.tmp | wc -l; "
            "cat /data/log/bulk-* /data/local/tmp/bulk-* | wc -c; "
            "sha256sum /data/log/bulk-* /data/local/tmp/bulk-* | cut -d' ' -f1 | sort -u | wc -l"});
  ASSERT_EQ(0, r.status) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_EQ(4u, lines.size()) << r.out;
  EXPECT_EQ(500, std::stoi(lines[0]));
  EXPECT_EQ(500, std::stoi(lines[1]));
  // A few hundred bytes each.
  EXPECT_GE(std::stol(lines[2]), 1000 * 200);
  EXPECT_LE(std::stol(lines[2]), 1000 * 800);
  EXPECT_EQ(1000, std::stoi(lines[3])) << "every file holds a text of its own";

  // Without the switch, none of them.
  Devsim plain;
  ASSERT_TRUE(plain.ok());
  const std::string root = plain.DeviceRoot();
  ASSERT_FALSE(root.empty());
  for (const char* dir : {"/data/log", "/data/local/tmp"}) {
    for (const auto& name : Names(root + dir)) EXPECT_FALSE(name.starts_with("bulk-")) << name;
  }
}

}  // namespace
