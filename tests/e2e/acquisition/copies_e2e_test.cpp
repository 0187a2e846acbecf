// The folders copied from the phone — system logs, the temporary folder and
// the Intrusion Logging downloads — arrive byte for byte under logs/, tmp/
// and intrusion_logs/ (or the matching archive entries), and the Intrusion
// Logging wait ends on Ctrl+C without ending the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;

// Every regular file below `device` (a folder of the device tree) must be in
// `copied` under the same relative path with the same bytes; returns how many
// were compared. Files the shell user may not read are left out.
int CompareTree(const std::string& device, const std::string& copied) {
  int compared = 0;
  if (!fs::is_directory(device)) return 0;
  // And nothing in the copy that the phone does not have (but kestrel's own
  // collector, which lay in the temporary folder during the run).
  if (fs::is_directory(copied)) {
    for (const auto& e : fs::recursive_directory_iterator(copied)) {
      std::string rel = fs::relative(e.path(), copied).string();
      if (rel == "collector") continue;
      EXPECT_TRUE(fs::exists(device + "/" + rel)) << e.path();
    }
  }
  for (const auto& e : fs::recursive_directory_iterator(device)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), device).string();
    std::string copy = copied + "/" + rel;
    EXPECT_TRUE(fs::is_regular_file(copy)) << copy;
    EXPECT_EQ(ReadFile(copy), ReadFile(e.path())) << copy;
    ++compared;
  }
  return compared;
}

// Checks the three folders of an acquisition (or an unpacked archive) `acq`
// against the phone.
void CheckCopies(const Devsim& phone, const std::string& acq) {
  const std::string root = phone.DeviceRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_GE(CompareTree(root + "/data/local/tmp", acq + "/tmp"), 4);
  EXPECT_GE(CompareTree(root + "/data/anr", acq + "/logs/data/anr"), 2);
  EXPECT_GE(CompareTree(root + "/data/log", acq + "/logs/data/log"), 3);
  EXPECT_GE(CompareTree(root + "/storage/emulated/0/log", acq + "/logs/sdcard/log"), 3);
  EXPECT_EQ(ReadFile(acq + "/logs/data/system/uiderrors.txt"),
            ReadFile(root + "/data/system/uiderrors.txt"));
  EXPECT_EQ(
      CompareTree(root + "/storage/emulated/0/Download/Intrusion Logging", acq + "/intrusion_logs"),
      2);
}

TEST(Copies, FoldersArriveByteForByteInTheFolder) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  // No backup, Intrusion Logs yes (AAPM off: the files there are copied),
  // no APK copies.
  kestrel.answers = "3\n1\n3\n";
  auto r = kestrel(phone, {"-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  CheckCopies(phone, work.path() + "/case");
  EXPECT_THAT(r.out, HasSubstr("Downloaded 2 Instrusion Logging files from the phone."));
  // Every copied file is in the hash list.
  std::string csv = ReadFile(work.path() + "/case/hashes.csv");
  for (const char* dir : {"logs", "tmp", "intrusion_logs"}) {
    for (const auto& e : fs::recursive_directory_iterator(work.path() + "/case/" + dir)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), work.path()).string();
      EXPECT_THAT(csv, HasSubstr(rel)) << rel;
    }
  }
}

TEST(Copies, FoldersArriveByteForByteInTheArchive) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();
  TempDir work;
  const std::string& keys = keyed.keys.path();
  KestrelRun kestrel(keyed.exe);
  kestrel.answers = "3\n1\n3\n";
  auto r = kestrel(phone, {"-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(work.path() + "/case")) << "nothing written below the folder";
  ASSERT_FALSE(keyed.Archive().empty());
  std::string zip = keys + "/out.zip";
  ASSERT_EQ(keyed.Decrypt(zip), 0);
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", keys + "/x"}).status, 0);
  CheckCopies(phone, keys + "/x");
}

TEST(Copies, InterruptEndsTheIntrusionLoggingWaitNotTheRun) {
  Devsim phone({"--set", "aapm=1"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  std::string pid_file = work.path() + "/pid", log = work.path() + "/case/command.log";
  Result r;
  kestrel.answers = "3\n1\n3\n";
  kestrel.pid_file = pid_file;
  std::thread run([&] { r = kestrel(phone, {"-o", "case"}, work.path()); });
  // The activity writes a new file three seconds after it starts; the next
  // poll announces it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ReadFile(log).find("Detected new file") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool announced = ReadFile(log).find("Detected new file") != std::string::npos;
  // Two more polls (each logs "IL: Polling found ..."): the file is
  // announced once only.
  auto polls_after_announcement = [&] {
    const std::string text = ReadFile(log);
    size_t at = text.find("Detected new file");
    int polls = 0;
    while (at != std::string::npos &&
           (at = text.find("IL: Polling found", at + 1)) != std::string::npos) {
      ++polls;
    }
    return polls;
  };
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (announced && polls_after_announcement() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(polls_after_announcement(), 2) << "the wait went on polling";
  ::kill(std::stoi(ReadFile(pid_file)), SIGINT);
  run.join();
  ASSERT_TRUE(announced) << r.out;

  EXPECT_EQ(r.status, 0) << r.out;
  std::string text = ReadFile(log);
  const std::string line = "Detected new file: /sdcard/Download/Intrusion Logging/intrusion_log_";
  size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);
  EXPECT_THAT(text, HasSubstr("Ctrl+C detected. Continuing acquisition..."));
  EXPECT_THAT(text, testing::Not(HasSubstr("Acquisition interrupted")));
  // The run went on to its last module and its hash list.
  EXPECT_THAT(r.out, HasSubstr("Collecting files in tmp folder..."));
  EXPECT_TRUE(fs::exists(work.path() + "/case/hashes.csv"));
  EXPECT_TRUE(
      fs::exists(work.path() + "/case/intrusion_logs/intrusion_log_2024-12-17T10-20-00.zip"));
}

}  // namespace
