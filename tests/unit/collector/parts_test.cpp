// The collector's building blocks: mode text, paths, /proc parsing, the
// hand-off between walker and workers, and the reading of file content.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "file_record.h"
#include "mode.h"
#include "process.h"
#include "walk.h"

namespace kestrel::collector {
namespace {

using namespace std::string_literals;

TEST(ModeText, TypesAndSpecialBits) {
  const std::pair<mode_t, std::string> cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},   {S_IFREG | 04755, "urwxr-xr-x"},
      {S_IFREG | 02755, "grwxr-xr-x"},  {S_IFREG | 06755, "ugrwxr-xr-x"},
      {S_IFDIR | 01777, "dtrwxrwxrwx"}, {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},  {S_IFBLK | 0600, "Drw-------"},
      {S_IFIFO | 0640, "prw-r-----"},   {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | 0, "----------"},      {0, "?---------"},  // no known type
  };
  for (const auto& [mode, want] : cases) EXPECT_EQ(ModeText(mode), want) << std::oct << mode;
}

TEST(Paths, JoinAndHashExclusion) {
  EXPECT_EQ(JoinPath("/", "a"), "/a");
  EXPECT_EQ(JoinPath("/sdcard", "a"), "/sdcard/a");
  EXPECT_EQ(JoinPath("/sdcard//", "a"), "/sdcard/a");
  EXPECT_EQ(JoinPath("rel", "a b"), "rel/a b");

  for (const char* p : {"/proc/1/stat", "/sys/kernel/x", "/system/bin/sh", "/system/"})
    EXPECT_TRUE(IsHashExcluded(p)) << p;
  for (const char* p : {"/system", "/systemx/a", "/data/system/x", "/sdcard/proc/a", "system/a"})
    EXPECT_FALSE(IsHashExcluded(p)) << p;
}

TEST(ProcStat, Fields) {
  // A command name with blanks and a ')' of its own; a real-time priority.
  const std::string line =
      "1234 (my (odd) name) R 1 1234 1200 0 -1 4194560 10 0 0 0 250 130 0 0 -51 0 1 0 77 0 0";
  StatFields f = ParseStat(line, 100);
  EXPECT_EQ(f.filename, "(my (odd) name)");
  EXPECT_EQ(f.state, "R");
  EXPECT_EQ(f.ppid, 1u);
  EXPECT_EQ(f.pgroup, 1234u);
  EXPECT_EQ(f.psid, 1200u);
  EXPECT_EQ(f.user_time, 2u);    // 250 ticks at 100 per second
  EXPECT_EQ(f.kernel_time, 1u);  // 130 ticks
  EXPECT_EQ(f.priority, 0u);     // -51 does not fit the unsigned field

  StatFields normal = ParseStat("7 (sh) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", 100);
  EXPECT_EQ(normal.priority, 20u);
  EXPECT_EQ(normal.filename, "(sh)");

  // Truncated or garbled lines leave the rest empty instead of failing.
  StatFields cut = ParseStat("9 (cut", 100);
  EXPECT_EQ(cut.filename, "");
  EXPECT_EQ(cut.ppid, 0u);
  StatFields garbled = ParseStat("9 (x) S abc 99999999999999999999", 100);
  EXPECT_EQ(garbled.state, "S");
  EXPECT_EQ(garbled.ppid, 0u);
  EXPECT_EQ(garbled.pgroup, 0u);
}

TEST(ProcFiles, ContextAndNulLists) {
  EXPECT_EQ(CleanContext("u:r:shell:s0\0"s), "u:r:shell:s0");
  EXPECT_EQ(CleanContext("u:r:shell:s0\0\n"s), "u:r:shell:s0");
  EXPECT_EQ(CleanContext("\n\0a\0b\n\0"s), "a b");
  EXPECT_EQ(CleanContext(""), "");

  auto list = SplitNulList("sleep\0 30 \0\0\t\0last"s);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(*list, (std::vector<std::string>{"sleep", "30", "last"}));
  EXPECT_FALSE(SplitNulList("").has_value());
  EXPECT_FALSE(SplitNulList("\0 \0\n"s).has_value());
}

// The scheduling state of thread `tid` of this process ('R', 'S', ...), or 0
// when it is gone.
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// Put returns only once a worker has taken the job.
TEST(HandOff, PutWaitsForTheTaker) {
  HandOff q;
  std::atomic<pid_t> producer_tid = 0;
  std::atomic<bool> put_done = false;
  std::thread producer([&] {
    struct stat st {};
    producer_tid = gettid();
    q.Put(FileJob{"/a", st, false});
    put_done = true;
  });
  // Waits until the producer is inside Put and asleep there (or, wrongly,
  // has returned from it): only then does "not done" mean "waiting".
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!put_done && std::chrono::steady_clock::now() < limit &&
         (producer_tid == 0 || ThreadState(producer_tid) != 'S')) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(put_done || ThreadState(producer_tid) == 'S') << "the producer never waited";
  EXPECT_FALSE(put_done) << "Put returned before any Take";
  FileJob job;
  ASSERT_TRUE(q.Take(job));
  producer.join();
  EXPECT_TRUE(put_done);
  EXPECT_EQ(job.path, "/a");
  q.Close();
  EXPECT_FALSE(q.Take(job));
}

// Every job reaches exactly one consumer, whether it went straight to a
// waiting consumer or through the slot while all were busy.
TEST(HandOff, DeliversEveryJobOnce) {
  HandOff q;
  constexpr int kJobs = 20000, kConsumers = 4;
  std::vector<std::vector<std::string>> got(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      FileJob job;
      for (int n = 0; q.Take(job); ++n) {
        got[c].push_back(job.path);
        if (n % 97 == c) std::this_thread::sleep_for(std::chrono::microseconds(50));  // busy
      }
    });
  }
  struct stat st {};
  for (int i = 0; i < kJobs; ++i) q.Put(FileJob{std::to_string(i), st, false});
  q.Close();
  for (auto& t : consumers) t.join();
  std::vector<int> seen(kJobs, 0);
  size_t total = 0;
  for (const auto& list : got) {
    total += list.size();
    for (const auto& p : list) ++seen[std::stoi(p)];
  }
  EXPECT_EQ(total, size_t{kJobs});
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kJobs);
}

class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/collector_content_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string dir_;
  std::vector<char> scratch_ = std::vector<char>(7);  // tiny chunks: many reads
};

TEST_F(ContentTest, ReadsOnlyTheRegularFileTheWalkSaw) {
  const std::string file = dir_ + "/f", fifo = dir_ + "/p", other = dir_ + "/g";
  std::ofstream(file) << "hello\n";
  std::ofstream(other) << "other\n";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  struct stat st, fst;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  ASSERT_EQ(lstat(fifo.c_str(), &fst), 0);

  auto content = ReadContent(file, st, scratch_);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->digests.sha256,
            "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  EXPECT_EQ(content->mime_type, "text/plain; charset=utf-8");

  // A pipe is never opened (that would wait for a writer), and a file
  // replaced after the walk looked at it is not the one to describe.
  EXPECT_FALSE(ReadContent(fifo, fst, scratch_).has_value());
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  EXPECT_FALSE(ReadContent(file, st, scratch_).has_value());
}

// A file written to while it is read has no digests to report.
TEST_F(ContentTest, FileChangingDuringTheReadGivesNothing) {
  const std::string file = dir_ + "/growing";
  std::ofstream(file) << std::string(1 << 20, 'x');
  struct stat st;
  ASSERT_EQ(lstat(file.c_str(), &st), 0);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    FILE* f = std::fopen(file.c_str(), "r+");
    while (!stop) {
      std::fputc('y', f);
      std::fflush(f);
      std::rewind(f);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::fclose(f);
  });
  std::vector<char> slow(16);  // a megabyte in 16-byte reads takes a while
  EXPECT_FALSE(ReadContent(file, st, slow).has_value());
  stop = true;
  writer.join();
  EXPECT_TRUE(ReadContent(file, st, slow).has_value()) << "still, once the writer is done";
}

// Paths under /proc, /sys and /system are described but never read.
TEST_F(ContentTest, ExcludedPrefixesAreNotRead) {
  const std::string path = "/proc/self/stat";
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  ASSERT_TRUE(ReadContent(path, st, scratch_).has_value())
      << "readable, so only the prefix stops it";
  auto rec = nlohmann::json::parse(FileRecordLine(FileJob{path, st, true}, scratch_));
  for (const char* key : {"md5", "sha1", "sha256", "sha512", "mime_type"}) EXPECT_EQ(rec[key], "");
  EXPECT_EQ(rec["path"], path);
}

// The process list over a made-up /proc: numeric folders only, each file
// read on its own, a process that vanished still listed.
TEST_F(ContentTest, ProcessListFromAProcTree) {
  auto put = [&](const std::string& rel, const std::string& data) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
  };
  for (const char* d : {"42", "42/attr", "7", "self", "0x10"})
    mkdir((dir_ + "/" + d).c_str(), 0755);
  put("42/stat", "42 (two words) S 1 42 42 0 -1 0 0 0 0 0 500 300 0 0 20 0 1 0 9 0 0");
  put("42/cmdline", "/bin/prog\0--flag\0"s);
  put("42/environ", "A=1\0B=2\0"s);
  put("42/attr/current", "u:r:untrusted_app:s0:c1\0\n"s);
  put("42/attr/prev", "u:r:zygote:s0\0"s);
  symlink("/data/local", (dir_ + "/42/cwd").c_str());
  put("13", "a file, not a process folder");
  // "7" is empty: the process ended between the listing and the reads.

  auto text = ProcessListJson(dir_);
  ASSERT_TRUE(text.has_value());
  auto list = nlohmann::json::parse(*text);
  ASSERT_EQ(list.size(), 2u) << *text;
  std::map<int, nlohmann::json> by_pid;
  for (auto& p : list) by_pid[p["pid"].get<int>()] = p;
  const auto& p = by_pid.at(42);
  EXPECT_EQ(p["filename"], "(two words)");
  EXPECT_EQ(p["state"], "S");
  EXPECT_EQ(p["priority"], 20);
  EXPECT_EQ(p["context"], "u:r:untrusted_app:s0:c1");
  EXPECT_EQ(p["previous_context"], "u:r:zygote:s0");
  EXPECT_EQ(p["command_line"], nlohmann::json::array({"/bin/prog", "--flag"}));
  EXPECT_EQ(p["env"], nlohmann::json::array({"A=1", "B=2"}));
  EXPECT_EQ(p["cwd"], "/data/local");
  // Keys in the record's order.
  EXPECT_EQ(text->find("\"pid\":42,\"uid\":0,\"ppid\":1,\"pgroup\":42,\"psid\":42,\"filename\""),
            text->find("\"pid\":42"));
  EXPECT_NE(text->find("\"context\":\"u:r:untrusted_app:s0:c1\",\"previous_context\""),
            std::string::npos);

  const auto& gone = by_pid.at(7);
  EXPECT_EQ(gone["filename"], "");
  EXPECT_EQ(gone["state"], "");
  EXPECT_TRUE(gone["command_line"].is_null());
  EXPECT_TRUE(gone["env"].is_null());
  EXPECT_EQ(gone["cwd"], "");

  // No process at all: null. No such folder: nothing (a fatal error).
  const std::string empty = dir_ + "/self";
  EXPECT_EQ(ProcessListJson(empty), "null");
  EXPECT_FALSE(ProcessListJson(dir_ + "/missing").has_value());
}

}  // namespace
}  // namespace kestrel::collector
