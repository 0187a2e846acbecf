// Whole runs of kestrel against a simulated phone in the examiner's world:
// interrupted runs, full disks, the executable's own folder as output, and
// reused folders; checked with independent tools (sha256sum, age, unzip).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Decrypts and tests the archive beside `exe`; returns its entry names.
std::vector<std::string> Open(const KeyedExe& exe, std::string* zip_out = nullptr) {
  std::string zip = exe.keys.path() + "/out.zip";
  EXPECT_EQ(exe.Decrypt(zip), 0);
  EXPECT_EQ(RunCommand({"unzip", "-tq", zip}).status, 0);
  if (zip_out != nullptr) *zip_out = zip;
  return Lines(RunCommand({"unzip", "-Z1", zip}).out);
}

bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(Lifecycle, InterruptedNormalRunFinishesWithWhatItCollected) {
  Devsim phone({"--set", "fault.hang='dumpsys'"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  std::string pid_file = work.path() + "/pid", log = work.path() + "/case/command.log";
  Result r;
  kestrel.pid_file = pid_file;
  std::thread run([&] { r = kestrel(phone, {"-o", "case"}, work.path()); });
  // Interrupted while it waits for dumpsys, which hangs.
  bool hung = WaitFor([&] {
    return ReadFile(log).find("Collecting device diagnostic information") != std::string::npos;
  }) && WaitUntilHung(pid_file);
  if (hung) ::kill(std::stoi(ReadFile(pid_file)), SIGINT);
  run.join();
  ASSERT_TRUE(hung) << r.out;

  EXPECT_EQ(r.status, 130) << r.out;
  std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("[WARNING] Acquisition interrupted: interrupt received"));
  EXPECT_THAT(r.out, HasSubstr("Acquisition completed."));
  std::string acq = work.path() + "/case";
  EXPECT_TRUE(fs::exists(acq + "/getprop.txt"));
  EXPECT_FALSE(fs::exists(acq + "/logcat.txt")) << "the remaining modules are skipped";
  ASSERT_TRUE(fs::exists(acq + "/acquisition.json"));
  std::string csv = ReadFile(acq + "/hashes.csv");
  auto sum = RunCommand({"sha256sum", acq + "/getprop.txt"}).out.substr(0, 64);
  EXPECT_THAT(csv, HasSubstr("case/getprop.txt," + sum + "\n"));
}

TEST(Lifecycle, TerminatedStreamingRunLeavesAReadableArchive) {
  Devsim phone({"--set", "fault.hang='dumpsys'"});
  ASSERT_TRUE(phone.ok());
  KeyedExe exe(KESTREL_EXE);
  exe.WriteKey();
  KestrelRun kestrel(exe.exe);
  TempDir work;
  std::string pid_file = work.path() + "/pid";
  Result r;
  kestrel.pid_file = pid_file;
  std::thread run([&] { r = kestrel(phone, {"-o", "case", "-v"}, work.path()); });
  // Streaming mode writes nothing readable while it runs: wait until the
  // run waits for dumpsys (which hangs), so every module before it has
  // finished. dumpsys runs in the run's device shell session: the run is
  // hung there once it and its adb children have been still for 3 seconds
  // (no CPU time, no new child, no bytes through the session).
  bool started = WaitUntilHung(pid_file);
  if (started) ::kill(std::stoi(ReadFile(pid_file)), SIGTERM);
  run.join();
  ASSERT_TRUE(started);

  EXPECT_EQ(r.status, 143) << r.out;
  std::string zip;
  auto names = Open(exe, &zip);
  EXPECT_TRUE(Contains(names, "getprop.txt"));
  EXPECT_FALSE(Contains(names, "logcat.txt"));
  // The record, the log, and last the lists that cover them all.
  ASSERT_GE(names.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 6, names.end()),
            (std::vector<std::string>{"acquisition.json", "run.json", "case.jsonld", "command.log",
                                      "hashes.csv", "SHA256SUMS"}));
  EXPECT_THAT(RunCommand({"unzip", "-p", zip, "command.log"}).out,
              HasSubstr("[WARNING] Acquisition interrupted: terminated received"));
  std::string run_json = RunCommand({"unzip", "-p", zip, "run.json"}).out;
  EXPECT_THAT(run_json, HasSubstr("\"interrupted\": true"));
  EXPECT_THAT(run_json, HasSubstr("\"interrupted_by\": \"SIGTERM\""));
  EXPECT_THAT(run_json, HasSubstr("\"status\": \"interrupted\""));
  EXPECT_FALSE(fs::exists(work.path() + "/case"));
}

TEST(Lifecycle, TheExecutablesFolderAsOutputLosesNothing) {
  Devsim phone({"--set", "fault.delay=200"});
  ASSERT_TRUE(phone.ok());

  // Streaming mode, -o . in the executable's folder.
  {
    KeyedExe exe(KESTREL_EXE);
    exe.WriteKey();
    WriteFile(exe.dir.path() + "/notes.txt", "examiner's notes");
    KestrelRun kestrel(exe.exe);
    auto r = kestrel(phone, {"-m", "getprop", "-o", "."}, exe.dir.path());
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_FALSE(exe.Archive().empty()) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Encrypted archive created successfully"));
    auto names = Names(exe.dir.path());
    for (const char* keep : {"kestrel", "key.txt", "notes.txt"}) {
      EXPECT_TRUE(Contains(names, keep)) << keep;
    }
    EXPECT_TRUE(Contains(Open(exe), "getprop.txt"));
  }

  // Normal mode, key.txt added while the run goes on: secure storage packs
  // the folder and removes only what the run made.
  {
    KeyedExe exe(KESTREL_EXE);
    WriteFile(exe.dir.path() + "/notes.txt", "examiner's notes");
    KestrelRun kestrel(exe.exe);
    Result r;
    std::thread run([&] { r = kestrel(phone, {"-m", "getprop", "-o", "."}, exe.dir.path()); });
    bool logging = WaitFor([&] { return fs::exists(exe.dir.path() + "/command.log"); });
    if (logging) exe.WriteKey();
    run.join();
    ASSERT_TRUE(logging);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("The data is unencrypted")));
    auto names = Names(exe.dir.path());
    for (const char* keep : {"kestrel", "key.txt", "notes.txt"}) {
      EXPECT_TRUE(Contains(names, keep)) << keep;
    }
    for (const char* gone : {"getprop.txt", "hashes.csv", "acquisition.json", "command.log"}) {
      EXPECT_FALSE(Contains(names, gone)) << gone;
    }
    EXPECT_EQ(ReadFile(exe.dir.path() + "/notes.txt"), "examiner's notes");
    auto entries = Open(exe);
    for (const char* in : {"getprop.txt", "hashes.csv", "acquisition.json", "command.log"}) {
      EXPECT_TRUE(Contains(entries, in)) << in;
    }
    // The executable, the key and the notes were never the run's: not packed,
    // and the executable keeps its run bit.
    for (const char* out : {"kestrel", "key.txt", "notes.txt"}) {
      EXPECT_FALSE(Contains(entries, out)) << out;
    }
    EXPECT_EQ(fs::status(exe.exe).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

// A second run into the same folder is refused: the first run's proof
// stays whole, and so do the examiner's files beside it.
TEST(Lifecycle, AReusedFolderIsRefused) {
  Devsim phone;
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  TempDir work;
  auto first = kestrel(phone, {"-m", "getprop", "-o", "case"}, work.path());
  ASSERT_EQ(first.status, 0) << first.out;
  auto before = Names(work.path() + "/case");
  auto second = kestrel(phone, {"-m", "getprop", "-o", "case"}, work.path());
  EXPECT_EQ(second.status, 1) << second.out;
  EXPECT_THAT(second.out, HasSubstr("the folder case already holds an acquisition"));
  EXPECT_EQ(Names(work.path() + "/case"), before);
  auto check = RunCommand({"sha256sum", "-c", "SHA256SUMS"}, work.path() + "/case");
  EXPECT_EQ(check.status, 0) << check.out;
  std::string csv = ReadFile(work.path() + "/case/hashes.csv");
  for (const auto& line : Lines(csv)) {
    auto comma = line.rfind(',');
    std::string path = line.substr(0, comma);
    auto sum = RunCommand({"sha256sum", work.path() + "/" + path}).out.substr(0, 64);
    EXPECT_EQ(line.substr(comma + 1), sum) << path;
  }
}

// A small file system of its own, mounted in a mount namespace of the run's
// own; skipped where that is not allowed.
bool CanMountTmpfs() {
  TempDir d;
  return RunCommand(
             {"unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs '" + d.path() + "'"})
             .status == 0;
}

// Either the file is whole, or the run said it is not.
void ExpectWholeOrReported(const std::string& path, bool whole, const std::string& out) {
  if (whole) return;
  EXPECT_THAT(out, HasSubstr(path)) << "a damaged file that no line names";
}

TEST(Lifecycle, AFullDiskIsReportedNeverHidden) {
  if (!CanMountTmpfs()) GTEST_SKIP() << "no tmpfs can be mounted here";
  Devsim phone;
  ASSERT_TRUE(phone.ok());

  // Normal mode: the output folder on a file system with room for little.
  {
    KestrelRun kestrel;
    TempDir work;
    fs::create_directories(work.path() + "/disk");
    auto r = kestrel.InNamespace(
        phone,
        "mount -t tmpfs -o size=20k tmpfs disk && \"$KESTREL\" $ARGS -o disk/case; rc=$?; "
        "cp -r disk/case saved; exit $rc",
        work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Every lost result is named with the reason, and at ERROR in the log.
    const std::string lost =
        "ERROR: failed to run module getprop: failed to write content to file "
        "\"disk/case/getprop.txt\": write disk/case/getprop.txt: no space left on device";
    EXPECT_THAT(r.out, HasSubstr(lost));
    std::string saved = work.path() + "/saved";
    EXPECT_THAT(ReadFile(saved + "/command.log"), HasSubstr("[ERROR] " + lost));
    std::string info = ReadFile(saved + "/acquisition.json");
    ExpectWholeOrReported("disk/case/acquisition.json", !info.empty() && info.back() == '}', r.out);
    std::string csv = ReadFile(saved + "/hashes.csv");
    auto lines = Lines(csv);
    bool csv_whole = !csv.empty() && csv.back() == '\n' &&
                     std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                       return l.starts_with("disk/case/hashes.csv,");
                     });
    ExpectWholeOrReported("disk/case/hashes.csv", csv_whole, r.out);
  }

  // Streaming mode: the executable, adb and the key on such a file system.
  {
    KeyedExe exe(KESTREL_EXE);
    exe.WriteKey();
    KestrelRun kestrel;
    TempDir work, out;
    std::string adb = RunCommand({"sh", "-c", "command -v adb"}).out;
    while (!adb.empty() && adb.back() == '\n') adb.pop_back();
    auto r = kestrel.InNamespace(
        phone,
        "d='" + exe.dir.path() + "'; size=$(( ($(stat -L -c %s \"$KESTREL\") + $(stat -L -c %s '" +
            adb +
            "')) / 1024 + 60 ))k; mount -t tmpfs -o size=$size tmpfs /mnt && "
            "cp \"$KESTREL\" /mnt/kestrel && cp '" +
            adb +
            "' /mnt/adb && cp \"$d/key.txt\" /mnt/ && "
            "PATH=/mnt:$PATH /mnt/kestrel $ARGS; rc=$?; cp /mnt/*.zip.age '" +
            out.path() + "/'; exit $rc",
        work.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Using encrypted streaming mode"));
    EXPECT_THAT(r.out, Not(HasSubstr("Encrypted archive created successfully")));
    EXPECT_THAT(r.out,
                HasSubstr("the remaining modules were skipped and the archive is incomplete"));
    EXPECT_THAT(r.out, HasSubstr(".zip.age is incomplete: "));
    EXPECT_THAT(r.out, HasSubstr("no space left on device"));
  }
}

}  // namespace

namespace {

// kestrel-verify, built beside kestrel.
std::string Verifier() {
  std::string exe = KESTREL_EXE;
  return exe.substr(0, exe.rfind('/') + 1) + "kestrel-verify";
}

// A refused backup is in the run's record as a failure with its reason;
// the modules not chosen with -m are there as skipped.
TEST(Evidence, TheRunRecordSaysWhatHappened) {
  Devsim phone({"--set", "backup=refuse"});
  ASSERT_TRUE(phone.ok());
  KestrelRun kestrel;
  kestrel.answers = "\n";  // Only SMS
  TempDir work;
  auto r = kestrel(phone, {"-m", "backup", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  std::string run = ReadFile(work.path() + "/case/run.json");
  EXPECT_THAT(run, HasSubstr("\"name\": \"backup\",\n            \"status\": \"failed\""));
  EXPECT_THAT(run, HasSubstr("\"name\": \"temp\",\n            \"status\": \"skipped\",\n"
                             "            \"reason\": \"not selected (-m backup)\""));
  EXPECT_THAT(run, HasSubstr("\"question\": \"Backup\""));
  // The simulated phone is reached through adb connect.
  EXPECT_THAT(run, HasSubstr("\"transport\": \"tcp\""));
  EXPECT_THAT(r.out, HasSubstr("  - backup failed: "));
}

// In a reused folder that already holds apks/ from an earlier run, secure
// storage packs and removes this run's copies and leaves the earlier ones.
TEST(Evidence, SecureStorageCoversTheRunsApkCopiesOnly) {
  Devsim phone({"--set", "fault.delay=100"});
  ASSERT_TRUE(phone.ok());
  KeyedExe exe(KESTREL_EXE);
  std::string folder = exe.dir.path() + "/case";
  fs::create_directories(folder + "/apks");
  WriteFile(folder + "/apks/old.apk", "an earlier run's copy");
  KestrelRun kestrel(exe.exe);
  kestrel.answers = "\n2\n";  // all packages, keep trusted copies
  Result r;
  std::thread run([&] { r = kestrel(phone, {"-m", "packages", "-o", "case"}, exe.dir.path()); });
  bool logging = WaitFor([&] { return fs::exists(folder + "/command.log"); });
  if (logging) exe.WriteKey();
  run.join();
  ASSERT_TRUE(logging);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Acquisition successfully encrypted"));
  EXPECT_EQ(Names(folder + "/apks"), std::vector<std::string>{"old.apk"});
  EXPECT_EQ(ReadFile(folder + "/apks/old.apk"), "an earlier run's copy");
  auto entries = Open(exe);
  int apks = 0;
  for (const auto& e : entries) {
    if (e.starts_with("apks/") && e.ends_with(".apk")) ++apks;
  }
  EXPECT_GE(apks, 14);
  EXPECT_FALSE(Contains(entries, "apks/old.apk"));
  auto sidecar = RunCommand({"sha256sum", "-c", exe.Archive() + ".sha256"}, exe.dir.path());
  EXPECT_EQ(sidecar.status, 0) << sidecar.out;
  // The packed folder verifies entry by entry against the lists inside
  // (once kestrel-verify reads SHA256SUMS, the archive's last entry).
  if (RunCommand({"grep", "-qa", "SHA256SUMS", Verifier()}).status == 0) {
    auto verify =
        RunCommand({Verifier(), "-i", exe.keys.path() + "/id.txt", exe.Archive()}, exe.dir.path());
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  }
  const std::string zip = exe.keys.path() + "/out.zip";
  ASSERT_EQ(exe.Decrypt(zip), 0);
  const std::string x = exe.keys.path() + "/x";
  ASSERT_EQ(RunCommand({"unzip", "-q", zip, "-d", x}).status, 0);
  auto check = RunCommand({"sha256sum", "-c", "--strict", "SHA256SUMS"}, x);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

}  // namespace
