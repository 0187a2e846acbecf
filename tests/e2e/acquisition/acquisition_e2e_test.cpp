// Whole runs of kestrel against a simulated phone, through the real adb
// client, checked with independent tools (sha256sum, python's json, age,
// unzip).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

// What the examiner answers by default: no backup, no Intrusion Logs and no
// APK copies, which keeps the runs short.
constexpr char kNoCopies[] = "3\n2\n3\n";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0, pos;
  while ((pos = s.find(sep, start)) != std::string::npos) {
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

const std::vector<std::string> kNormalFiles = {"SHA256SUMS",
                                               "acquisition.json",
                                               "apks",
                                               "appops.txt",
                                               "backup",
                                               "backup.ab",
                                               "bugreport.zip",
                                               "case.jsonld",
                                               "command.log",
                                               "device_state_end.txt",
                                               "device_state_start.txt",
                                               "dumpsys.txt",
                                               "dumpsys_user.txt",
                                               "env.txt",
                                               "files.json",
                                               "getprop.txt",
                                               "hashes.csv",
                                               "intrusion_logs",
                                               "logcat.txt",
                                               "logcat_old.txt",
                                               "logs",
                                               "mounts.json",
                                               "packages.json",
                                               "processes.json",
                                               "providers",
                                               "root_binaries.json",
                                               "run.json",
                                               "selinux.txt",
                                               "services.txt",
                                               "settings_global.txt",
                                               "settings_secure.txt",
                                               "settings_system.txt",
                                               "tmp",
                                               "usagestats.txt",
                                               "user_packages.txt",
                                               "users.txt"};
// The profile's APKs, as the Packages module names their copies.
constexpr int kProfileApks = 14;

TEST(Acquisition, FullRunInAFreshFolder) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  kestrel.answers = "\n\n\n\n";  // Enter for every question: each takes its default
  auto r = kestrel(phone, {"-o", "case-1"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Acquisition completed."));
  EXPECT_THAT(r.out, Not(HasSubstr("ERROR")));

  std::string acq = work.path() + "/case-1";
  EXPECT_EQ(Names(acq), kNormalFiles);
  for (const auto& name : kNormalFiles) {
    if (fs::is_directory(acq + "/" + name)) continue;
    EXPECT_EQ(fs::status(acq + "/" + name).permissions(), fs::perms(0400)) << name;
  }

  // SHA256SUMS verifies with sha256sum, as the README shows it; it and
  // hashes.csv list every file below the folder (the APK copies, logs,
  // temporary and Intrusion Logging files, the record and the log included)
  // but themselves (SHA256SUMS lists hashes.csv).
  auto check = RunCommand({"sha256sum", "-c", "--quiet", "SHA256SUMS"}, acq);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  std::string csv = ReadFile(acq + "/hashes.csv");
  int listed = 0;
  for (const auto& line : Split(csv, '\n')) {
    if (line.empty()) continue;
    std::string path = line.substr(0, line.rfind(','));
    EXPECT_EQ(path.rfind("case-1/", 0), 0u) << path;
    EXPECT_NE(path, "case-1/hashes.csv");
    ++listed;
  }
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(acq)) {
    if (e.is_regular_file()) ++files;
  }
  EXPECT_EQ(listed, files - 2);
  EXPECT_EQ(static_cast<int>(Lines(ReadFile(acq + "/SHA256SUMS")).size()), files - 1);
  EXPECT_GE(listed, static_cast<int>(kNormalFiles.size()) - 5 + kProfileApks);

  // The run's record: every module completed, the answers, the device.
  auto run = nlohmann::json::parse(ReadFile(acq + "/run.json"));
  ASSERT_EQ(run["modules"].size(), 20u);
  for (const auto& m : run["modules"]) EXPECT_EQ(m["status"], "completed") << m.dump();
  EXPECT_EQ(run["modules"][0]["name"], "backup");
  EXPECT_GT(run["modules"][0]["bytes"].get<uint64_t>(), 0u);
  EXPECT_EQ(run["interrupted"], false);
  EXPECT_EQ(run["device"]["model"], "Pixel 8 Pro");
  EXPECT_EQ(run["device"]["serial"], "39081FDJH00A7K");
  EXPECT_EQ(run["clock"]["start"]["taken"], true);
  EXPECT_LT(std::abs(run["clock"]["start"]["offset_seconds"].get<double>()), 5.0);
  EXPECT_EQ(run["answers"][0]["question"], "Backup");
  EXPECT_EQ(run["answers"][0]["answer"], "Only SMS");
  // The advised check works as printed, from any folder.
  const size_t verify = r.out.find("  Verify: ");
  ASSERT_NE(verify, std::string::npos) << r.out;
  const std::string command = r.out.substr(verify + 10, r.out.find('\n', verify) - verify - 10);
  EXPECT_EQ(command, fs::path(KESTREL_EXE).parent_path().string() + "/kestrel-verify " + acq);
  auto advised = RunCommand({"sh", "-c", command}, "/");
  EXPECT_EQ(advised.status, 0) << command << "\n" << advised.out << advised.err;
  // The phone's state at both ends, and every provider answered.
  for (const char* end : {"start", "end"}) {
    EXPECT_EQ(run["device_state"][end]["battery_level"], 85) << end;
    EXPECT_EQ(run["device_state"][end]["storage_unlocked"], true) << end;
    EXPECT_EQ(run["device_state"][end]["time_zone"], "Europe/Rome") << end;
  }
  EXPECT_EQ(run["refused"].size(), 0u) << run["refused"].dump();
  EXPECT_EQ(nlohmann::json::parse(ReadFile(acq + "/providers/sms.json"))["rows"].size(), 3u);

  // The record parses, keeps its key order and one blank per level.
  std::string text = ReadFile(acq + "/acquisition.json");
  auto info = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "kestrel_version", "storage_path", "started",
                                            "completed", "collector", "tmp_dir", "sdcard", "cpu",
                                            "streaming_mode"}));
  EXPECT_EQ(text.substr(0, 3), "{\n ");
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(info["storage_path"], "case-1");
  EXPECT_EQ(info["cpu"], "arm64-v8a");
  EXPECT_EQ(info["streaming_mode"], false);
  EXPECT_GE(info["completed"].get<std::string>(), info["started"].get<std::string>());
  EXPECT_THAT(ReadFile(acq + "/getprop.txt"), HasSubstr("[ro.product.cpu.abi]: [arm64-v8a]"));
  std::string verifier =
      std::string(KESTREL_EXE).substr(0, std::string(KESTREL_EXE).rfind('/')) + "/kestrel-verify";
  auto verified = RunCommand({verifier, "case-1"}, work.path());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // A changed byte, a removed file and an added one are each reported.
  fs::permissions(acq + "/getprop.txt", fs::perms::owner_write, fs::perm_options::add);
  WriteFile(acq + "/getprop.txt", "changed");
  fs::remove(acq + "/selinux.txt");
  WriteFile(acq + "/added.txt", "x");
  auto broken = RunCommand({verifier, "case-1"}, work.path());
  EXPECT_EQ(broken.status, 1) << broken.out;
  EXPECT_THAT(broken.out, HasSubstr("changed: getprop.txt"));
  EXPECT_THAT(broken.out, HasSubstr("missing: selinux.txt"));
  EXPECT_THAT(broken.out, HasSubstr("unlisted: added.txt"));
}

TEST(Acquisition, ModuleOptionAndOutputFolderCases) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  kestrel.answers = kNoCopies;
  TempDir work;

  auto only = kestrel(phone, {"-m", "getprop", "-o", "only"}, work.path());
  ASSERT_EQ(only.status, 0) << only.out;
  EXPECT_EQ(Names(work.path() + "/only"),
            (std::vector<std::string>{"SHA256SUMS", "acquisition.json", "case.jsonld", "command.log",
                                      "device_state_end.txt", "device_state_start.txt",
                                      "getprop.txt", "hashes.csv", "run.json"}));

  auto none = kestrel(phone, {"-m", "GETPROP", "-o", "none"}, work.path());
  ASSERT_EQ(none.status, 0) << none.out;
  EXPECT_EQ(Names(work.path() + "/none"),
            (std::vector<std::string>{"SHA256SUMS", "acquisition.json", "case.jsonld", "command.log",
                                      "device_state_end.txt", "device_state_start.txt",
                                      "hashes.csv", "run.json"}));

  // A folder that holds an acquisition is refused, and left as it was.
  std::string earlier = ReadFile(work.path() + "/only/SHA256SUMS");
  auto again = kestrel(phone, {"-m", "selinux", "-o", "only"}, work.path());
  EXPECT_EQ(again.status, 1) << again.out;
  EXPECT_THAT(again.out, HasSubstr("already holds an acquisition (SHA256SUMS is there); choose "
                                   "another folder with -o"));
  EXPECT_EQ(ReadFile(work.path() + "/only/SHA256SUMS"), earlier);
  EXPECT_EQ(RunCommand({"sha256sum", "-c", "SHA256SUMS"}, work.path() + "/only").status, 0);

  WriteFile(work.path() + "/afile", "x");
  auto file = kestrel(phone, {"-o", "afile"}, work.path());
  EXPECT_EQ(file.status, 1);
  EXPECT_THAT(file.out, HasSubstr("FATAL: Impossible to initialise the acquisition: path exist "
                                  "and is not a folder"));

  auto parent = kestrel(phone, {"-o", "missing/child"}, work.path());
  EXPECT_EQ(parent.status, 1);
  EXPECT_THAT(parent.out, HasSubstr("failed to create acquisition folder: "));
  EXPECT_FALSE(fs::exists(work.path() + "/missing"));
}

TEST(Acquisition, PhoneVanishingMidRun) {
  // Every command is slowed down so the phone can be taken away while the
  // modules run.
  auto phone = std::make_unique<Devsim>(std::vector<std::string>{"--set", "fault.delay=300"});
  ASSERT_TRUE(phone->ok());
  KestrelRun kestrel;
  kestrel.answers = kNoCopies;
  TempDir work;
  std::string log_path = work.path() + "/gone/command.log";
  Result r;
  std::thread run([&] { r = kestrel(*phone, {"-o", "gone"}, work.path()); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ReadFile(log_path).find("Collecting list of services...") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  phone->Stop();
  run.join();

  ASSERT_EQ(r.status, 0) << r.out;
  std::string log = ReadFile(log_path);
  // Every module after the phone went away fails at ERROR, saying the device
  // did not answer; none writes a finding of nothing.
  for (const char* module :
       {"settings", "selinux", "environment", "root_binaries", "mounts", "logcat"}) {
    EXPECT_THAT(log, HasSubstr(std::string("[ERROR] ERROR: failed to run module ") + module + ": "))
        << module;
  }
  EXPECT_THAT(log,
              HasSubstr("output incomplete: the connection to the device ended after 0 bytes"));
  EXPECT_FALSE(fs::exists(work.path() + "/gone/root_binaries.json"));
  EXPECT_FALSE(fs::exists(work.path() + "/gone/mounts.json"));
  EXPECT_TRUE(fs::exists(work.path() + "/gone/hashes.csv"));
  EXPECT_TRUE(fs::exists(work.path() + "/gone/acquisition.json"));
  EXPECT_TRUE(fs::exists(work.path() + "/gone/getprop.txt"));
}

TEST(Acquisition, StreamingModeLeavesOnlyTheEncryptedArchive) {
  const std::string marker = "zq7-streaming-marker-41f";
  Devsim phone({"--set", "env.KESTREL_EVIDENCE=" + marker});
  ASSERT_TRUE(phone.ok());
  // The executable with an age public key beside it.
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();

  KestrelRun kestrel(keyed.exe);
  kestrel.answers = kNoCopies;
  TempDir work;
  auto r = kestrel(phone, {}, work.path());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Using encrypted streaming mode"));
  EXPECT_TRUE(fs::is_empty(work.path())) << "the scratch folder is gone";

  std::vector<std::string> archives;
  for (const auto& e : fs::directory_iterator(keyed.dir.path())) {
    if (e.path().string().ends_with(".zip.age")) archives.push_back(e.path());
  }
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(fs::status(archives[0]).permissions(), fs::perms(0600));

  // No evidence in plaintext anywhere on the workstation's side.
  for (const std::string& where : {work.path(), keyed.dir.path(), kestrel.TmpDir()}) {
    auto grep = RunCommand({"grep", "-rl", marker, where});
    EXPECT_EQ(grep.out, "") << where;
  }

  std::string zip = keyed.keys.path() + "/out.zip";
  ASSERT_EQ(
      RunCommand({"age", "-d", "-i", keyed.keys.path() + "/id.txt", "-o", zip, archives[0]}).status,
      0);
  ASSERT_EQ(RunCommand({"unzip", "-tq", zip}).status, 0);
  auto names = Split(RunCommand({"unzip", "-Z1", zip}).out, '\n');
  while (!names.empty() && names.back().empty()) names.pop_back();
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"acquisition.json", "run.json", "case.jsonld", "command.log",
                                      "hashes.csv", "SHA256SUMS"}));
  // The lists inside cover every earlier entry and verify once the archive
  // is unpacked; the archive's own digest beside it verifies too.
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", keyed.keys.path() + "/x"}).status, 0);
  auto check = RunCommand({"sha256sum", "-c", "--quiet", "SHA256SUMS"}, keyed.keys.path() + "/x");
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(Split(ReadFile(keyed.keys.path() + "/x/hashes.csv"), '\n').size(), names.size() - 2 + 1)
      << "one record per earlier file entry";
  EXPECT_EQ(Lines(ReadFile(keyed.keys.path() + "/x/SHA256SUMS")).size(), names.size() - 1);
  auto sidecar = RunCommand({"sha256sum", "-c", archives[0] + ".sha256"}, keyed.dir.path());
  EXPECT_EQ(sidecar.status, 0) << sidecar.out << sidecar.err;
  EXPECT_THAT(r.out, HasSubstr("SHA-256 of the archive: " + Sha256Sum(archives[0])));
  std::string verifier =
      std::string(KESTREL_EXE).substr(0, std::string(KESTREL_EXE).rfind('/')) + "/kestrel-verify";
  auto verified = RunCommand({verifier, "-i", keyed.keys.path() + "/id.txt", archives[0]});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  // A copy cut short names the entries before the cut as intact.
  std::string cut = keyed.keys.path() + "/cut.zip.age";
  fs::copy_file(archives[0], cut);
  fs::resize_file(cut, fs::file_size(cut) / 2);
  auto damaged = RunCommand({verifier, "-i", keyed.keys.path() + "/id.txt", cut});
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_THAT(damaged.out, HasSubstr("intact: "));
  EXPECT_THAT(RunCommand({"unzip", "-p", zip, "env.txt"}).out, HasSubstr(marker));
  auto info = nlohmann::json::parse(RunCommand({"unzip", "-p", zip, "acquisition.json"}).out);
  EXPECT_EQ(info["streaming_mode"], true);

  // A folder named with -o that existed before keeps what it held.
  fs::create_directories(work.path() + "/case");
  WriteFile(work.path() + "/case/notes.txt", "examiner's notes");
  auto again = kestrel(phone, {"-m", "getprop", "-o", "case"}, work.path());
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(Names(work.path() + "/case"), std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(ReadFile(work.path() + "/case/notes.txt"), "examiner's notes");
}

}  // namespace

namespace {

TEST(Start, VersionListAndOptionErrorsNeedNoAdb) {
  std::vector<std::string> no_adb = {"PATH=/nonexistent"};
  auto version = RunCommand({KESTREL_EXE, "-version", "-l"}, "", 20, no_adb);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Kestrel version: 1.8.3\n") << "one line, no banner";

  auto list = RunCommand({KESTREL_EXE, "--list"}, "", 20, no_adb);
  EXPECT_EQ(list.status, 0);
  // The twenty modules, in the order they run, and nothing after them.
  EXPECT_THAT(list.out,
              testing::EndsWith(
                  "List of modules:\n- backup\n- intrusion_logs\n- packages\n- shared_storage\n"
                  "- getprop\n"
                  "- dumpsys\n- processes\n- services\n- bugreport\n- files\n"
                  "- settings\n- providers\n- app_activity\n- selinux\n- environment\n- "
                  "root_binaries\n- mounts\n"
                  "- logcat\n- logs\n- temp\n"));

  auto bad = RunCommand({KESTREL_EXE, "-x"}, "", 20, no_adb);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err,
            "flag provided but not defined: -x\nsee " + std::string(KESTREL_EXE) + " -h\n");
  EXPECT_EQ(bad.out, "");
  // A word that is not an option ends the program before adb is looked for.
  auto stray = RunCommand({KESTREL_EXE, "-f", "extra-arg"}, "", 20, no_adb);
  EXPECT_EQ(stray.status, 2);
  EXPECT_THAT(stray.err, testing::StartsWith("unexpected argument \"extra-arg\": "));
  EXPECT_EQ(stray.out, "");
}

// Without a phone the wait loop says so once, with what to check, and
// retries quietly every five seconds until stopped.
TEST(Start, NoPhoneIsReportedAndRetried) {
  TempDir home;
  std::string port = std::to_string(FreePort());
  std::vector<std::string> env = {"ANDROID_ADB_SERVER_PORT=" + port, "HOME=" + home.path()};
  auto r = RunCommand({KESTREL_EXE, "-v"}, home.path(), 13, env);
  RunCommand({"adb", "kill-server"}, "", 20, env);
  EXPECT_NE(r.status, 0) << "killed by the time limit, never finished";
  EXPECT_THAT(r.out, HasSubstr("DEBUG: Starting kestrel\n"));
  const std::string line = "Error trying to connect over ADB: no devices detected over ADB\n";
  size_t first = r.out.find(line);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(line, first + line.size()), std::string::npos) << "said once\n" << r.out;
  EXPECT_THAT(r.out, HasSubstr("-c HOST:PORT: kestrel restarts the adb server"));
  // The retries of those seconds (at 5 and 10 s) print nothing of their
  // own, and there is no status line without a terminal.
  EXPECT_THAT(r.out, Not(HasSubstr("Waiting for a phone")));
}

}  // namespace
