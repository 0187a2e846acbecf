// The folders copied from the phone (logs, the temporary folder, Intrusion
// Logging) travel as one tar stream per module through the real adb client,
// the phone's tar walking the folders itself:
// every copy holds the device file's bytes and modification time in both
// modes, names no output may hold are encoded, unreadable files are named
// with the reason, a phone without tar is copied file by file, and a link
// that drops mid-stream names exactly the files that did not arrive.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

int64_t MTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec;
}

// The local name of a device name: bytes no output name may hold encoded.
std::string Encoded(const std::string& rel) {
  std::string out;
  for (unsigned char c : rel) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '%') {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The files noted as not copied: device path -> reason.
std::map<std::string, std::string> NotCopied(const std::string& run_json) {
  std::map<std::string, std::string> out;
  auto doc = nlohmann::json::parse(run_json, nullptr, false);
  if (doc.is_discarded() || !doc["not_copied"].is_array()) return out;
  for (const auto& n : doc["not_copied"]) out[n["path"]] = n["reason"];
  return out;
}

// Every regular file below `device` (the simulated phone's folder, whose
// device path is `device_path`) is in `copied` with the same bytes and
// modification time, or noted as not readable; returns the number compared.
int CheckFolder(const std::string& device, const std::string& device_path,
                const std::string& copied, const std::map<std::string, std::string>& noted) {
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(device)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), device).string();
    std::string copy = copied + "/" + Encoded(rel);
    if (auto n = noted.find(device_path + rel); n != noted.end()) {
      EXPECT_THAT(n->second, HasSubstr("Permission denied")) << rel;
      EXPECT_FALSE(fs::exists(copy)) << copy;
      continue;
    }
    EXPECT_EQ(ReadFile(copy), ReadFile(e.path())) << copy;
    EXPECT_EQ(MTime(copy), MTime(e.path())) << copy;
    ++compared;
  }
  return compared;
}

void CheckAll(const Devsim& phone, const std::string& acq, const std::string& run_json,
              const std::string& log) {
  const std::string root = phone.DeviceRoot();
  ASSERT_FALSE(root.empty());
  auto noted = NotCopied(run_json);
  EXPECT_THAT(noted["/data/log/private.log"], HasSubstr("Permission denied"));
  EXPECT_GE(CheckFolder(root + "/data/local/tmp", "/data/local/tmp/", acq + "/tmp", noted), 6);
  EXPECT_GE(CheckFolder(root + "/data/log", "/data/log/", acq + "/logs/data/log", noted), 4);
  EXPECT_GE(CheckFolder(root + "/data/anr", "/data/anr/", acq + "/logs/data/anr", noted), 1);
  EXPECT_GE(CheckFolder(root + "/storage/emulated/0/Download/Intrusion Logging",
                        "/sdcard/Download/Intrusion Logging/", acq + "/intrusion_logs", noted),
            4);
  EXPECT_EQ(ReadFile(acq + "/tmp/lines%0Atwo.txt"), "a name with a line feed\n");
  // One stream per module (logs, the temporary folder, Intrusion Logging),
  // not one command per file.
  size_t streams = 0;
  for (size_t at = log.find("] One tar stream for "); at != std::string::npos;
       at = log.find("] One tar stream for ", at + 1)) {
    ++streams;
  }
  EXPECT_EQ(streams, 3u);
  EXPECT_THAT(log, Not(HasSubstr("copying them one by one")));
}

TEST(FolderStream, CopiesKeepBytesAndTimesInTheFolder) {
  Devsim phone({"--set", "files.hostile=1", "--set", "unreadable=1"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  kestrel.answers = "3\n1\n3\n";
  auto r = kestrel(phone, {"-v", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string acq = work.path() + "/case";
  CheckAll(phone, acq, ReadFile(acq + "/run.json"), ReadFile(acq + "/command.log"));
  // The hash list holds each copy's digest, computed as it was written.
  auto sum = RunCommand({"sha256sum", phone.DeviceRoot() + "/data/local/tmp/cache/part.bin"});
  EXPECT_THAT(ReadFile(acq + "/hashes.csv"),
              HasSubstr("case/tmp/cache/part.bin," + sum.out.substr(0, 64) + "\n"));
}

TEST(FolderStream, CopiesKeepBytesAndTimesInTheArchive) {
  Devsim phone({"--set", "files.hostile=1", "--set", "unreadable=1"});
  ASSERT_TRUE(phone.ok());
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();
  TempDir work;
  KestrelRun kestrel(keyed.exe);
  kestrel.answers = "3\n1\n3\n";
  auto r = kestrel(phone, {"-v", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_FALSE(keyed.Archive().empty());
  const std::string zip = keyed.keys.path() + "/out.zip", x = keyed.keys.path() + "/x";
  ASSERT_EQ(keyed.Decrypt(zip), 0);
  // unzip sets each file's time from the entry's UTC timestamp.
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", x}).status, 0);
  CheckAll(phone, x, ReadFile(x + "/run.json"), ReadFile(x + "/command.log"));
}

// Each copied folder costs the phone one tar command whatever it holds: a
// run over 8,000 more log and temporary files sends one walk for the log
// folders (with uiderrors.txt beside them), one for the temporary folder and
// one for the Intrusion Logging folder, and no batch of their names; every
// file arrives.
TEST(FolderStream, OneDeviceCommandPerCopiedFolder) {
  TempDir work;
  const std::string services = work.path() + "/services";
  Devsim phone({"--set", "files.logs=8000", "--services", services});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  kestrel.answers = "3\n1\n3\n";
  auto r = kestrel(phone, {"-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> walks;
  for (const auto& line : Lines(ReadFile(services))) {
    if (line.find("tar -c -f - -- ") != std::string::npos) walks.push_back(line);
    if (line.find("--no-recursion") != std::string::npos) {
      EXPECT_THAT(line, Not(HasSubstr("/data/log/"))) << "no batch of a folder's names";
      EXPECT_THAT(line, Not(HasSubstr("/data/local/tmp/")));
    }
  }
  ASSERT_EQ(walks.size(), 3u) << ReadFile(services);
  EXPECT_THAT(walks[0],
              HasSubstr("exec:{ tar -c -f - -- '/sdcard/Download/Intrusion Logging/' 2>"));
  EXPECT_THAT(walks[1], HasSubstr("exec:{ tar -c -f - -- '/data/anr/' '/data/log/' '/sdcard/log/' "
                                  "'/data/system/uiderrors.txt' 2>"));
  EXPECT_THAT(walks[2], HasSubstr("exec:{ tar -c -f - -- '/data/local/tmp/' 2>"));
  const std::string acq = work.path() + "/case", root = phone.DeviceRoot();
  int compared = 0;
  for (const auto& [device, copy] : std::vector<std::pair<std::string, std::string>>{
           {"/data/log", "/logs/data/log"}, {"/data/local/tmp", "/tmp"}}) {
    for (const auto& e : fs::directory_iterator(root + device)) {
      std::string name = e.path().filename().string();
      if (!name.starts_with("bulk-")) continue;
      EXPECT_EQ(ReadFile(acq + copy + "/" + name), ReadFile(e.path())) << name;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 8000);
}

// A phone without tar: the same copies, file by file, each keeping the
// modification time that the listing gave. tar is asked for once in the
// whole run (the Intrusion Logging, Logs and Temp folders after it go
// straight to the copies one by one), which is said at DEBUG.
TEST(FolderStream, PhoneWithoutTarIsCopiedFileByFile) {
  TempDir work;
  const std::string services = work.path() + "/services";
  Devsim phone({"--set", "tar=absent", "--set", "files.hostile=1", "--set", "unreadable=1",
                "--services", services});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  kestrel.answers = "3\n1\n3\n";
  auto r = kestrel(phone, {"-v", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string acq = work.path() + "/case", root = phone.DeviceRoot();
  ASSERT_FALSE(root.empty());
  auto noted = NotCopied(ReadFile(acq + "/run.json"));
  EXPECT_THAT(noted["/data/log/private.log"], HasSubstr("Permission denied"));
  EXPECT_GE(CheckFolder(root + "/data/local/tmp", "/data/local/tmp/", acq + "/tmp", noted), 6);
  EXPECT_GE(CheckFolder(root + "/data/log", "/data/log/", acq + "/logs/data/log", noted), 4);
  EXPECT_GE(CheckFolder(root + "/storage/emulated/0/Download/Intrusion Logging",
                        "/sdcard/Download/Intrusion Logging/", acq + "/intrusion_logs", noted),
            4);
  // One line per service the phone opened.
  const std::string opened = ReadFile(services);
  size_t tars = 0;
  for (size_t at = opened.find("tar -c"); at != std::string::npos;
       at = opened.find("tar -c", at + 1)) {
    ++tars;
  }
  EXPECT_EQ(tars, 1u) << opened;
  const std::string said = "DEBUG: The device has no tar (exit status 127";
  ASSERT_NE(r.out.find(said), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(said), r.out.rfind(said)) << "said once";
  EXPECT_THAT(r.out, HasSubstr("DEBUG: The device has no tar: copying "));
}

// A phone whose find prints no times: the copies are whole and said to
// carry no time from the phone.
TEST(FolderStream, PhoneWithoutTarOrPrintf) {
  Devsim phone({"--set", "tar=absent", "--set", "find.printf=0"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone, {"-v", "-m", "temp", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("DEBUG: The device's find cannot print modification times "
                               "(-printf); files read one by one keep the time of their copy\n"));
  EXPECT_TRUE(NotCopied(ReadFile(work.path() + "/case/run.json")).empty());
  const std::string root = phone.DeviceRoot();
  int compared = 0;
  for (const auto& e : fs::recursive_directory_iterator(root + "/data/local/tmp")) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), root + "/data/local/tmp").string();
    EXPECT_EQ(ReadFile(work.path() + "/case/tmp/" + rel), ReadFile(e.path())) << rel;
    ++compared;
  }
  EXPECT_GE(compared, 4);
}

// The link drops while the logs stream: the files before the cut are whole,
// the one it was cut in keeps what arrived (a prefix of the device's file)
// and says so, and every file after it is named as not copied with the cut.
TEST(FolderStream, ACutNamesExactlyTheFilesThatDidNotArrive) {
  Devsim phone({"--set", "fault.drop=5000"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto r = kestrel(phone, {"-v", "-m", "logs", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string acq = work.path() + "/case", root = phone.DeviceRoot();
  auto noted = NotCopied(ReadFile(acq + "/run.json"));
  int whole = 0, cut = 0, after = 0;
  for (const auto& [device, local] : std::vector<std::pair<std::string, std::string>>{
           {"/data/anr", "/data/anr/"},
           {"/data/log", "/data/log/"},
           {"/storage/emulated/0/log", "/sdcard/log/"}}) {
    for (const auto& e : fs::recursive_directory_iterator(root + device)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), root + device).string();
      std::string path = local + rel, copy = acq + "/logs" + local + rel;
      auto n = noted.find(path);
      if (n == noted.end()) {
        EXPECT_EQ(ReadFile(copy), ReadFile(e.path())) << path;
        ++whole;
      } else if (n->second.starts_with("incomplete, ")) {
        std::string kept = ReadFile(copy);
        EXPECT_EQ(n->second.substr(0, n->second.find(" bytes kept")),
                  fmt::format("incomplete, {}", kept.size()));
        EXPECT_EQ(ReadFile(e.path()).substr(0, kept.size()), kept) << path;
        EXPECT_THAT(r.out, HasSubstr("Failed to pull log file " + path + ": output incomplete"));
        ++cut;
      } else {
        EXPECT_THAT(n->second, HasSubstr("output incomplete: the connection to the device ended"))
            << path;
        EXPECT_FALSE(fs::exists(copy)) << copy;
        ++after;
      }
    }
  }
  EXPECT_EQ(cut, 1);
  EXPECT_GE(whole, 1);
  EXPECT_GE(after, 1);
}

}  // namespace
