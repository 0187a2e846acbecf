// The file and process listings of whole kestrel runs against a simulated
// phone: the collector (the real ARM build, run under qemu by the simulator)
// and the fallbacks to the phone's own find and ps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

// No backup, no Intrusion Logs, no APK copies: the listings alone.
constexpr char kListingsOnly[] = "3\n2\n3\n";

// The device's "/" on the workstation: the simulator's run folder.
// The collector's mode text of a regular file or a link.
std::string ModeText(const struct stat& st) {
  std::string out = S_ISLNK(st.st_mode) ? "L" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (st.st_mode & (0400 >> i)) ? rwx[i] : '-';
  return out;
}

std::map<std::string, json> ByPath(const json& files) {
  std::map<std::string, json> out;
  for (const auto& r : files) out[r["path"]] = r;
  return out;
}

TEST(Listings, CollectorListsFilesAndProcessesAndIsRemoved) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  kestrel.answers = kListingsOnly;
  TempDir work;
  auto r = kestrel(phone, {"-v", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));
  EXPECT_THAT(r.out, HasSubstr("Deploying collector binary 'collector_arm64' for architecture "
                               "'arm64-v8a'."));
  const std::string acq = work.path() + "/case";
  EXPECT_FALSE(fs::exists(acq + "/processes.txt"));

  auto info = json::parse(ReadFile(acq + "/acquisition.json"));
  EXPECT_EQ(info["collector"]["ExePath"], "/data/local/tmp/collector");
  EXPECT_EQ(info["collector"]["Architecture"], "arm64-v8a");
  EXPECT_EQ(info["collector"]["Adb"]["Serial"], phone.serial());

  // Every regular file and link of the profile's shared storage is listed
  // with the size and mode the device tree has; no path twice.
  auto files = json::parse(ReadFile(acq + "/files.json"));
  auto by_path = ByPath(files);
  EXPECT_EQ(by_path.size(), files.size());
  const std::string root = phone.DeviceRoot();
  ASSERT_FALSE(root.empty());
  size_t compared = 0;
  const std::string storage = root + "/storage/emulated/0";
  for (auto it = fs::recursive_directory_iterator(storage);
       it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    std::string device_path = "/sdcard/" + it->path().string().substr(storage.size() + 1);
    auto found = by_path.find(device_path);
    ASSERT_NE(found, by_path.end()) << device_path;
    EXPECT_EQ(found->second["size"], st.st_size) << device_path;
    EXPECT_EQ(found->second["mode"], ModeText(st)) << device_path;
    EXPECT_EQ(found->second["modified_time"], st.st_mtim.tv_sec) << device_path;
    ++compared;
  }
  EXPECT_GT(compared, 2500u);
  EXPECT_TRUE(by_path.contains("/sdcard/Documents/Odd names/new\nline.txt"));
  // /system/ is listed before "/", so its files keep the spelling of that start.
  EXPECT_TRUE(by_path.contains("/system/bin/sh"));

  // The phone's processes: the collector reads the simulator's /proc.
  auto processes = json::parse(ReadFile(acq + "/processes.json"));
  ASSERT_TRUE(processes.is_array());
  EXPECT_GT(processes.size(), 1u);
  bool saw_collector = false;
  for (const auto& p : processes) {
    ASSERT_EQ(p.size(), 16u);
    for (const auto& arg : p["command_line"].is_null() ? json::array() : p["command_line"]) {
      if (arg.get<std::string>().ends_with("/data/local/tmp/collector")) saw_collector = true;
    }
  }
  EXPECT_TRUE(saw_collector) << "the collector's own ps is among the processes";

  // Gone from the phone after the run.
  // The adb server stays up between runs only while kestrel runs: connect anew.
  kestrel.Adb({"connect", phone.serial()});
  auto ls = kestrel.Adb({"-s", phone.serial(), "shell", "ls /data/local/tmp/"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_THAT(ls.out, Not(HasSubstr("collector")));
  for (const auto& e : fs::directory_iterator(kestrel.TmpDir())) {
    EXPECT_THAT(e.path().filename().string(), Not(::testing::StartsWith("collector_")));
  }
}

TEST(Listings, WithoutTheCollectorThePhonesToolsServe) {
  for (bool printf_works : {true, false}) {
    std::vector<std::string> args{"--set", "abi=x86_64"};
    if (!printf_works) args.insert(args.end(), {"--set", "find.printf=0"});
    Devsim phone(args);
    ASSERT_TRUE(phone.ok());
    KestrelRun kestrel;
    kestrel.answers = kListingsOnly;
    TempDir work;
    for (const char* module : {"files", "processes"}) {
      auto r = kestrel(phone, {"-v", "-m", module, "-o", module}, work.path());
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr("failed to upload collector: unsupported architecture for "
                                   "collector: x86_64"));
      auto info = json::parse(ReadFile(work.path() + "/" + module + "/acquisition.json"));
      EXPECT_TRUE(info["collector"].is_null());
    }
    EXPECT_THAT(ReadFile(work.path() + "/processes/processes.txt"), HasSubstr("PID"));
    EXPECT_FALSE(fs::exists(work.path() + "/processes/processes.json"));

    auto files = json::parse(ReadFile(work.path() + "/files/files.json"));
    ASSERT_TRUE(files.is_array());
    auto by_path = ByPath(files);
    const std::string root = phone.DeviceRoot();
    const std::string tmp_file = "/data/local/tmp/cache/part.bin";
    ASSERT_TRUE(by_path.contains(tmp_file)) << printf_works;
    const auto& rec = by_path[tmp_file];
    if (printf_works) {
      struct stat st {};
      ASSERT_EQ(::lstat((root + tmp_file).c_str(), &st), 0);
      EXPECT_EQ(rec["size"], st.st_size);
      char octal[8];
      std::snprintf(octal, sizeof octal, "%o", st.st_mode & 07777);
      EXPECT_EQ(rec["mode"], octal);
      EXPECT_EQ(rec["modified_time"], st.st_mtim.tv_sec);
      EXPECT_NE(rec["user_name"], "");
    } else {
      for (const auto& f : files) {
        EXPECT_EQ(f["size"], 0);
        EXPECT_EQ(f["mode"], "");
        EXPECT_EQ(f["user_name"], "");
        EXPECT_EQ(f["modified_time"], 0);
      }
    }
    // A name with a blank run reaches files.json as it is on the phone.
    bool blank_name = false;
    for (const auto& [path, r] : by_path)
      blank_name |= path.starts_with("/data/local/tmp/") && path.find(' ') != std::string::npos;
    EXPECT_TRUE(blank_name);
  }
}

TEST(Listings, StreamingModeWritesTheListingsIntoTheArchiveOnly) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();

  KestrelRun kestrel(keyed.exe);
  kestrel.answers = kListingsOnly;
  TempDir work;
  auto r = kestrel(phone, {}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::is_empty(work.path()));
  for (const auto& e : fs::directory_iterator(kestrel.TmpDir())) {  // adb's own log only
    EXPECT_TRUE(e.path().filename().string().starts_with("adb.")) << e.path();
  }
  std::string archive;
  for (const auto& e : fs::directory_iterator(keyed.dir.path())) {
    if (e.path().string().ends_with(".zip.age")) archive = e.path();
  }
  ASSERT_FALSE(archive.empty());
  std::string zip = keyed.keys.path() + "/out.zip";
  ASSERT_EQ(
      RunCommand({"age", "-d", "-i", keyed.keys.path() + "/id.txt", "-o", zip, archive}).status, 0);
  auto files = json::parse(RunCommand({"unzip", "-p", zip, "files.json"}).out);
  EXPECT_GT(files.size(), 2500u);
  auto processes = json::parse(RunCommand({"unzip", "-p", zip, "processes.json"}).out);
  EXPECT_GT(processes.size(), 1u);
  auto info = json::parse(RunCommand({"unzip", "-p", zip, "acquisition.json"}).out);
  EXPECT_EQ(info["collector"]["Architecture"], "arm64-v8a");
}

}  // namespace

// A collector that is pushed but cannot run (SIGILL, or a folder that
// refuses execution): the phone's find and ps serve instead, with a WARNING
// naming why, and a name holding a line feed is listed whole.
TEST(Listings, ACollectorThatCannotRunIsNotUsed) {
  for (const char* code : {"132", "126"}) {
    SCOPED_TRACE(code);
    Devsim phone({"--set", std::string("collector.exit=") + code, "--set", "files.hostile=1"});
    ASSERT_TRUE(phone.ok());
    KestrelRun kestrel;
    kestrel.answers = kListingsOnly;
    TempDir work;
    for (const char* module : {"processes", "files"}) {
      auto r = kestrel(phone, {"-m", module, "-o", module}, work.path());
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_THAT(r.out, HasSubstr(std::string("(exit status ") + code + ")")) << r.out;
      EXPECT_THAT(r.out, HasSubstr(std::string("with the device's ") +
                                   (module == std::string("files") ? "find" : "ps") +
                                   " instead"))
          << r.out;
      EXPECT_THAT(ReadFile(work.path() + "/" + module + "/run.json"),
                  HasSubstr("\"status\": \"completed\""));
    }
    EXPECT_THAT(ReadFile(work.path() + "/processes/processes.txt"), HasSubstr("PID"));
    EXPECT_FALSE(fs::exists(work.path() + "/processes/processes.json"));
    auto files = json::parse(ReadFile(work.path() + "/files/files.json"));
    ASSERT_TRUE(files.is_array());
    auto by_path = ByPath(files);
    EXPECT_TRUE(by_path.contains("/data/local/tmp/cache/part.bin"));
    EXPECT_TRUE(by_path.contains("/data/local/tmp/lines\ntwo.txt"));
    EXPECT_FALSE(by_path.contains("/data/local/tmp/lines"));
    EXPECT_NE(by_path["/data/local/tmp/cache/part.bin"]["modified_time"], 0);
  }
}

// What the run did to the phone, and with which tools, is on record: a
// collector left by an earlier run is found and removed, the push carries
// its digest and mode, the removal at the end follows; run.json names
// kestrel's build and executable digest and adb's whole version text.
TEST(Listings, ChangesToThePhoneAndTheToolsAreOnRecord) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  const std::string leftover = phone.DeviceRoot() + "/data/local/tmp/collector";
  WriteFile(leftover, "left by a killed run");
  KestrelRun kestrel;
  kestrel.answers = kListingsOnly;
  TempDir work;
  auto r = kestrel(phone, {"-m", "processes", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("(a collector left by an earlier run); it is removed"));
  EXPECT_FALSE(fs::exists(leftover)) << "removed at the end of the run";
  const std::string acq = work.path() + "/case";
  auto info = json::parse(ReadFile(acq + "/acquisition.json"));
  EXPECT_EQ(info["collector"]["Installed"], true);
  auto run = json::parse(ReadFile(acq + "/run.json"));
  const auto& changes = run["device_changes"];
  ASSERT_EQ(changes.size(), 3u) << changes.dump(1);
  EXPECT_EQ(changes[0]["action"], "remove");
  EXPECT_EQ(changes[1]["action"], "push");
  EXPECT_EQ(changes[1]["mode"], "0755");
  EXPECT_EQ(changes[1]["sha256"], run["tool"]["collector"]["sha256"]);
  EXPECT_EQ(changes[2]["action"], "remove");
  EXPECT_EQ(changes[2]["outcome"], "ok");
  std::string log = ReadFile(acq + "/command.log");
  EXPECT_THAT(log, HasSubstr("[INFO] Change to the device: push /data/local/tmp/collector (SHA-256 "));
  EXPECT_THAT(log, HasSubstr("[INFO] Change to the device: remove /data/local/tmp/collector"));
  const auto& tool = run["tool"];
  EXPECT_EQ(tool["executable_sha256"], Sha256Sum(kestrel.exe()));
  EXPECT_NE(tool["build"], "");
  EXPECT_THAT(tool["adb_version"].get<std::string>(), HasSubstr("\nVersion "));
  EXPECT_EQ(tool["collector"]["build"], "collector_arm64");
}
