// Transfers cut short by a dropped link, a phone that is gone or a device
// command that fails, through the real adb client and the simulated phone:
// what arrived is kept, and the failure names what arrived.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>

#include "acquisition/puller.h"
#include "adb/runner.h"
#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;

struct Drop {
  std::string at;      // fault.drop value
  std::string module;  // -m
  std::string file;    // the result that is cut
  std::string line;    // the ERROR line's text after the module name, up to the byte count
};

// The bytes that the ERROR line `prefix` of `text` says arrived (-1: no such
// line). The link's byte budget counts the whole device shell session, so
// the cut command got at most `fault.drop` bytes of it.
long Arrived(const std::string& text, const std::string& prefix) {
  size_t at = text.find(prefix);
  if (at == std::string::npos) return -1;
  std::smatch m;
  std::string rest = text.substr(at + prefix.size());
  if (!std::regex_search(rest, m, std::regex("^([0-9]+) bytes\n"))) return -1;
  return std::stol(m[1]);
}

const Drop kDrops[] = {
    {"5000", "getprop", "getprop.txt",
     "failed to run `adb shell getprop`: output incomplete: the connection to the device ended "
     "after "},
    {"300000", "dumpsys", "dumpsys.txt",
     "failed to run `adb shell dumpsys`: output incomplete: the connection to the device ended "
     "after "},
    {"300000", "logcat", "logcat.txt",
     "failed to run `adb shell logcat`: output incomplete: the connection to the device ended "
     "after "},
};

// Folder mode: the ERROR line names the module and the bytes that arrived,
// the cut output is kept, and the run still ends with its hash list and
// record.
TEST(Completeness, DroppedLinkInFolderMode) {
  for (const auto& d : kDrops) {
    Devsim phone({"--set", "fault.drop=" + d.at});
    ASSERT_TRUE(phone.ok());
    TempDir work;
    auto r = KestrelRun()(phone, {"-m", d.module, "-o", "c"}, work.path());
    ASSERT_EQ(r.status, 0) << r.out;
    std::string expected = "ERROR: failed to run module " + d.module + ": " + d.line;
    long arrived = Arrived(r.out, expected);
    EXPECT_GT(arrived, 0) << r.out;
    EXPECT_LE(arrived, std::stol(d.at)) << d.module;
    std::string log = ReadFile(work.path() + "/c/command.log");
    EXPECT_EQ(Arrived(log, "[ERROR] " + expected), arrived) << d.module;
    EXPECT_TRUE(fs::exists(work.path() + "/c/hashes.csv"));
    EXPECT_TRUE(fs::exists(work.path() + "/c/acquisition.json"));
    auto kept = fs::file_size(work.path() + "/c/" + d.file);
    EXPECT_GT(kept, 0u) << d.file;
    EXPECT_LE(kept, std::stoul(d.at)) << d.file;
    EXPECT_THAT(ReadFile(work.path() + "/c/hashes.csv"), HasSubstr("c/" + d.file + ","));
  }
}

TEST(Completeness, DroppedLinkInStreamingMode) {
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();
  const std::string& exe = keyed.exe;

  for (const auto& d : kDrops) {
    Devsim phone({"--set", "fault.drop=" + d.at});
    ASSERT_TRUE(phone.ok());
    TempDir work;
    auto r = KestrelRun(exe)(phone, {"-m", d.module}, work.path());
    ASSERT_EQ(r.status, 0) << r.out;
    long arrived = Arrived(r.out, "ERROR: failed to run module " + d.module + ": " + d.line);
    EXPECT_GT(arrived, 0) << r.out;
    EXPECT_LE(arrived, std::stol(d.at)) << d.module;

    std::string archive = keyed.Archive();
    ASSERT_FALSE(archive.empty());
    std::string zip = keyed.keys.path() + "/out.zip";
    ASSERT_EQ(keyed.Decrypt(zip), 0);
    fs::remove(archive);
    ASSERT_EQ(RunCommand({"unzip", "-tq", zip}).status, 0);
    auto entry = RunCommand({"unzip", "-p", zip, d.file}).out;
    EXPECT_GT(entry.size(), 0u) << d.file;
    EXPECT_LE(entry.size(), std::stoul(d.at)) << d.file;
    EXPECT_THAT(RunCommand({"unzip", "-p", zip, "command.log"}).out,
                HasSubstr("[ERROR] ERROR: failed to run module " + d.module));
    fs::remove(zip);
  }
}

// The streaming puller through the real adb: a device command that fails
// (unreadable, missing, a folder) or a refused backup is a failed copy, never
// an entry holding the device's error text.
TEST(Completeness, PullerFailuresOnTheDevice) {
  Devsim phone({"--set", "unreadable=1", "--set", "backup=refuse"});
  ASSERT_TRUE(phone.ok());
  Adb adb;
  ASSERT_TRUE(adb.Connect(phone));
  for (const auto& kv : adb.Env()) {
    auto eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }
  kestrel::acquisition::StreamingPuller puller(
      "adb", phone.serial(), kestrel::acquisition::kMaxPullMemory, kestrel::adb::DefaultRunner());

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/data/log/private.log",
       "failed to pull \"/data/log/private.log\" to writer: exit status 1"},
      {"/data/no such file", "failed to pull \"/data/no such file\" to writer: exit status 1"},
      {"/data/log", "failed to pull \"/data/log\" to writer: exit status 1"},
  };
  for (const auto& c : cases) {
    kestrel::StringWriter sink;
    auto s = puller.PullToWriter(c.path, &sink);
    ASSERT_FALSE(s.has_value()) << c.path;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(sink.str(), "") << "no error text in the data";
  }
  kestrel::StringWriter sink;
  auto refused = puller.BackupToWriter("-all", &sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message(),
      "failed to create backup \"-all\" to writer: the device sent no backup data (refused or "
      "timed out on the device)");

  // And a readable file arrives byte for byte.
  kestrel::StringWriter good;
  ASSERT_TRUE(puller.PullToWriter("/data/local/tmp/cache/part.bin", &good).has_value());
  EXPECT_EQ(good.str().size(), 1024u);
  EXPECT_EQ(good.str()[255], '\xff');
}

}  // namespace
