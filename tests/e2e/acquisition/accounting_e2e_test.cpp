// Every listed file is accounted for: copied (under a reversible local name
// when its own name cannot be an output name), or left out with no output
// and its reason in command.log. Findings that the device did not give are
// never written, and cut streams are never reported complete.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;
using ::testing::Not;

// kestrel against `phone`, with the examiner's `answers`.
Result Kestrel(const Devsim& phone, const std::string& exe, const std::vector<std::string>& args,
               const std::string& cwd, const std::string& answers = "") {
  KestrelRun kestrel(exe);
  kestrel.answers = answers;
  return kestrel(phone, args, cwd);
}

// Folder mode: missing and unreadable logs leave no output and no empty
// folder, and are named in command.log with their reasons; hostile names
// are copied under percent-encoded names; the kernel's stream is not read.
TEST(Accounting, LogsInFolderMode) {
  Devsim phone({"--set", "files.hostile=1", "--set", "unreadable=1"});
  ASSERT_TRUE(phone.ok());
  TempDir work;
  auto r = Kestrel(phone, KESTREL_EXE, {"-m", "logs", "-o", "case"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string logs = work.path() + "/case/logs";
  EXPECT_FALSE(fs::exists(logs + "/proc")) << "no folder for files that were not copied";
  EXPECT_FALSE(fs::exists(logs + "/sys"));
  EXPECT_FALSE(fs::exists(logs + "/data/log/private.log"));
  EXPECT_EQ(ReadFile(logs + "/data/log/lines%0Atwo.txt"), "a name with a line feed\n");
  EXPECT_EQ(ReadFile(logs + "/data/log/back%5Cslash.txt"), "a name with a backslash\n");
  EXPECT_EQ(ReadFile(logs + "/data/log/latin\xe9.txt"), "a name that is not UTF-8\n");
  std::string log = ReadFile(work.path() + "/case/command.log");
  EXPECT_THAT(log, HasSubstr("Not copied by logs: /proc/kmsg: reading it would consume"));
  EXPECT_THAT(log, HasSubstr("Not copied by logs: /proc/last_kmsg: No such file or directory"));
  EXPECT_THAT(log, HasSubstr("Not copied by logs: /data/log/private.log: Permission denied"));
  EXPECT_THAT(r.out,
              HasSubstr("Failed to pull log file /proc/last_kmsg: No such file or directory"));
  EXPECT_THAT(r.out, Not(HasSubstr("private.log")));  // a refusal is said at DEBUG only
  EXPECT_THAT(log, Not(HasSubstr("path traversal")));
}

// Archive mode: an empty TMPDIR does not make the whole device the
// temporary folder; hostile names arrive under encoded entry names.
TEST(Accounting, TempInTheArchiveWithAnEmptyTmpdir) {
  Devsim phone({"--set", "files.hostile=1", "--set", "env.TMPDIR="});
  ASSERT_TRUE(phone.ok());
  KeyedExe keyed(KESTREL_EXE);
  ASSERT_FALSE(keyed.pub.empty()) << "age-keygen is missing";
  keyed.WriteKey();
  TempDir work;
  auto r = Kestrel(phone, keyed.exe, {"-m", "temp"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("WARNING: the device's temporary folder \"/\" is not below a known "
                               "writable place; copying /data/local/tmp/ instead"));
  const std::string zip = keyed.keys.path() + "/out.zip";
  ASSERT_EQ(keyed.Decrypt(zip), 0);
  auto list = RunCommand({"unzip", "-Z1", zip});
  ASSERT_EQ(list.status, 0);
  EXPECT_THAT(list.out, HasSubstr("tmp/lines%0Atwo.txt\n"));
  EXPECT_THAT(list.out, HasSubstr("tmp/back%5Cslash.txt\n"));
  EXPECT_THAT(list.out, Not(HasSubstr("tmp/proc/")));
  EXPECT_THAT(list.out, Not(HasSubstr("tmp/sys/")));
}

// Probes that failed write no finding: no `which` fails the module; a
// refused filter listing leaves its flag null.
TEST(Accounting, FailedProbesAreNoFindings) {
  Devsim phone({"--set", "which=absent", "--set", "pm.refuse=d"});
  ASSERT_TRUE(phone.ok());
  TempDir work;
  auto r = Kestrel(phone, KESTREL_EXE, {"-m", "root_binaries", "-o", "a"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module root_binaries: failed to probe for "
                               "su: the device has no `which`"));
  EXPECT_FALSE(fs::exists(work.path() + "/a/root_binaries.json"));

  r = Kestrel(phone, KESTREL_EXE, {"-m", "packages", "-o", "b"}, work.path(), "3\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("WARNING: Failed to get packages filtered by `-d`"));
  auto packages = nlohmann::json::parse(ReadFile(work.path() + "/b/packages.json"));
  ASSERT_FALSE(packages.empty());
  for (const auto& p : packages) {
    EXPECT_TRUE(p["disabled"].is_null()) << p["name"];
    EXPECT_TRUE(p["system"].is_boolean()) << p["name"];
  }
}

// The fixed log files and the probe for rooting tools cost no device command
// of their own on the simulated phone's real shell and tools: no `exec-out
// cat` for uiderrors.txt (it travels in the logs' tar stream) nor for the
// missing kernel files (the device said which exist), and one command for
// all ten names (no falling back to one per name).
TEST(Accounting, FixedLogFilesAndTheRootProbeNeedNoCommandsOfTheirOwn) {
  TempDir work;
  const std::string services = work.path() + "/services";
  Devsim phone({"--services", services});
  ASSERT_TRUE(phone.ok());
  auto r = Kestrel(phone, KESTREL_EXE, {"-v", "-m", "logs", "-o", "a"}, work.path());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string opened = ReadFile(services);
  EXPECT_THAT(opened, Not(HasSubstr("cat /"))) << "no file read alone";
  EXPECT_THAT(opened, HasSubstr("'/data/system/uiderrors.txt'"));
  EXPECT_EQ(ReadFile(work.path() + "/a/logs/data/system/uiderrors.txt"),
            ReadFile(phone.DeviceRoot() + "/data/system/uiderrors.txt"));
  EXPECT_THAT(r.out,
              HasSubstr("Failed to pull log file /proc/last_kmsg: No such file or directory\n"));
  EXPECT_THAT(r.out, HasSubstr("Failed to pull log file /sys/fs/pstore/console-ramoops: No such "
                               "file or directory\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("Could not tell which kernel log files exist")));

  for (const char* which : {"normal", "stdout"}) {
    SCOPED_TRACE(which);
    Devsim probed({"--set", std::string("which=") + which});
    ASSERT_TRUE(probed.ok());
    const std::string out = work.path() + "/root-" + which;
    r = Kestrel(probed, KESTREL_EXE, {"-v", "-m", "root_binaries", "-o", out}, work.path());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, Not(HasSubstr("each name alone")));
    EXPECT_EQ(ReadFile(out + "/root_binaries.json"), "[]");
  }
}

// A backup cut by the link in folder mode keeps its bytes and fails.
TEST(Accounting, CutBackupInFolderMode) {
  Devsim phone({"--set", "fault.drop=10000"});
  ASSERT_TRUE(phone.ok());
  TempDir work;
  auto r = Kestrel(phone, KESTREL_EXE, {"-m", "backup", "-o", "c"}, work.path(), "\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("ERROR: failed to run module backup: "));
  EXPECT_THAT(r.out, HasSubstr("output incomplete"));
  EXPECT_THAT(r.out, Not(HasSubstr("Backup completed!")));
  std::string kept = ReadFile(work.path() + "/c/backup.ab");
  EXPECT_TRUE(kept.starts_with("ANDROID BACKUP\n")) << kept.size();
  EXPECT_LE(kept.size(), 10000u);
}

}  // namespace
