/*
 * Runs single collection modules, and the loop that drives them, against a scripted adb. Each test
 * gives the fake a shell script that picks an answer by the command line in $key, runs a module on
 * the shared Acquisition, and compares the files left in the scratch folder. The last test
 * replaces the modules with probes that record their calls, to show how the loop treats failures
 * and a chosen module.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/run.h"
#include "modules/all.h"
#include "modules/save.h"
#include "support/fake_adb.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

using ::testing::HasSubstr;
using testing::FakeAdb;
using testing::ReadFile;
using testing::ScratchDir;

class ModuleTest : public ::testing::Test {
 protected:
  // The Acquisition points at this fixture's adb handle and scratch folder, so a module's files
  // can be read back by name. No collector is set up.
  void SetUp() override {
    adb_ = fake_.Handle();
    acq_.Adb = &adb_;
    acq_.StoragePath = dir_.path();
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
  std::string Read(const std::string& name) { return ReadFile(dir_ / name); }

  FakeAdb fake_;
  adb::ADB adb_;
  acquisition::Acquisition acq_;
  ScratchDir dir_;
};

TEST_F(ModuleTest, CommandOutputIsSavedByteForByteAfterTrimming) {
  // \351 is the single byte 0xe9, which is not valid UTF-8. It must reach the file unchanged,
  // while the blank space at both ends is trimmed.
  fake_.Scenario(R"(case "$key" in
    "shell getprop") printf '\n [ro.x]: [caf\351 <&>]\n\n\n';;
    "shell dumpsys") exit 1;;
  esac)");
  ASSERT_TRUE(NewGetProp()->Run(acq_, false).has_value());
  EXPECT_EQ(Read("getprop.txt"), "[ro.x]: [caf\xe9 <&>]");
  auto s = NewDumpsys()->Run(acq_, true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to run `adb shell dumpsys`: exit status 1");
  // A failed command leaves no file, so an empty result cannot be mistaken for an answer.
  EXPECT_FALSE(Exists("dumpsys.txt"));
}

TEST_F(ModuleTest, SettingsStopsAtTheFailingNamespace) {
  fake_.Scenario(R"(case "$key" in
    "shell cmd settings list secure") exit 1;;
    *) echo "table of $key";;
  esac)");
  auto s = NewSettings()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to run `cmd settings secure`: exit status 1");
  // The namespaces are read in the order system, secure, global: the first is already saved when
  // the second fails, and the third is never tried.
  EXPECT_EQ(Read("settings_system.txt"), "table of shell cmd settings list system");
  EXPECT_FALSE(Exists("settings_secure.txt"));
  EXPECT_FALSE(Exists("settings_global.txt"));
}

TEST_F(ModuleTest, LogcatWithoutPreviousBoot) {
  // The second command fails as it does on a logcat without -L. That is no error for the module:
  // it succeeds and leaves out logcat_old.txt.
  fake_.Scenario(R"(case "$key" in
    "shell logcat -d -b all \"*:V\"") echo current;;
    "shell logcat -L"*) echo 'logcat: invalid option -- L' >&2; exit 1;;
  esac)");
  ASSERT_TRUE(NewLogcat()->Run(acq_, false).has_value());
  EXPECT_EQ(Read("logcat.txt"), "current");
  EXPECT_FALSE(Exists("logcat_old.txt"));
}

TEST_F(ModuleTest, MountsMerging) {
  // Repeats within the output of mount are kept and blank lines dropped. A line of /proc/mounts is
  // trimmed and added only if not yet in the list, so /dev/a is not added again and proc, given
  // twice, goes in once.
  fake_.Scenario(R"(case "$key" in
    "shell mount") printf 'rootfs / rootfs ro 0 0\nrootfs / rootfs ro 0 0\n\n/dev/a /data ext4 rw 0 0\n';;
    "shell cat /proc/mounts") printf '  /dev/a /data ext4 rw 0 0  \nproc /proc proc rw 0 0\nproc /proc proc rw 0 0\n';;
  esac)");
  ASSERT_TRUE(NewMounts()->Run(acq_, false).has_value());
  EXPECT_EQ(Read("mounts.json"),
            "[\n"
            "    \"rootfs / rootfs ro 0 0\",\n"
            "    \"rootfs / rootfs ro 0 0\",\n"
            "    \"/dev/a /data ext4 rw 0 0\",\n"
            "    \"proc /proc proc rw 0 0\"\n"
            "]");

  // With both commands failing the module still succeeds and writes null; the root binaries module
  // below writes an empty list in that case.
  fake_.Scenario("exit 1");
  ASSERT_TRUE(NewMounts()->Run(acq_, false).has_value());
  EXPECT_EQ(Read("mounts.json"), "null");
}

TEST_F(ModuleTest, RootBinaries) {
  // The two spaces after -a are part of the command and must match. busybox answers with status 0
  // but a "not found" text, which must not be listed as a path.
  fake_.Scenario(R"(case "$key" in
    "shell which -a  su") printf '/system/bin/su\n/system/xbin/su\n';;
    "shell which -a  busybox") echo 'which: not found';;
    "shell which -a  magisk") echo /sbin/magisk;;
    *) exit 1;;
  esac)");
  ASSERT_TRUE(NewRootBinaries()->Run(acq_, false).has_value());
  // The two paths found for su stay together in one entry, joined by a newline, as one command
  // gave them.
  EXPECT_EQ(Read("root_binaries.json"),
            "[\n    \"/system/bin/su\\n/system/xbin/su\",\n    \"/sbin/magisk\"\n]");

  fake_.Scenario("exit 1");
  ASSERT_TRUE(NewRootBinaries()->Run(acq_, false).has_value());
  EXPECT_EQ(Read("root_binaries.json"), "[]");
}

TEST_F(ModuleTest, ProcessesWithoutCollectorUsesPs) {
  // With no collector to ask, the module falls back to ps and writes text in place of JSON.
  fake_.Scenario(R"(case "$key" in "shell ps -A") printf 'USER PID\nroot 1\n';; esac)");
  ASSERT_TRUE(NewProcesses()->Run(acq_, false).has_value());
  EXPECT_EQ(Read("processes.txt"), "USER PID\nroot 1");
  EXPECT_FALSE(Exists("processes.json"));
}

TEST_F(ModuleTest, SaveHelpers) {
  EXPECT_EQ(saveStringToAcquisition(acq_, "", "x").error().message(), "filename cannot be empty");
  EXPECT_EQ(saveDataToAcquisition(acq_, "x.json", nullptr).error().message(),
            "data cannot be nil");
  ASSERT_TRUE(saveStringToAcquisition(acq_, "t.txt", "long old content").has_value());
  // Saving again replaces the content completely: nothing of the longer text remains, and an empty
  // string still gives a file.
  ASSERT_TRUE(saveStringToAcquisition(acq_, "t.txt", "").has_value());
  EXPECT_EQ(Read("t.txt"), "");
  ASSERT_TRUE(saveDataToAcquisition(acq_, "e.json", StringList(std::vector<std::string>{})));
  EXPECT_EQ(Read("e.json"), "[]");
  // Missing parent folders are not created; the error names the path and the system's reason.
  auto s = saveStringToAcquisition(acq_, "nosuchdir/x.txt", "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to create file \"" + dir_.path() +
                                     "/nosuchdir/x.txt\": open " + dir_.path() +
                                     "/nosuchdir/x.txt: no such file or directory");
}

// Modules that record what the loop did with them.
class ProbeModule : public Module {
 public:
  // The two flags choose which step fails. The trace is shared by the probes and not owned, so it
  // must outlive them; its order is the order of the calls.
  ProbeModule(std::string name, bool fail_init, bool fail_run, std::vector<std::string>* trace)
      : name_(std::move(name)), fail_init_(fail_init), fail_run_(fail_run), trace_(trace) {}
  std::string Name() const override { return name_; }
  Status InitStorage(const std::string& folder) override {
    trace_->push_back("init " + name_ + " " + folder);
    if (fail_init_) return Fail("no room");
    return {};
  }
  Status Run(acquisition::Acquisition&, bool fast) override {
    trace_->push_back("run " + name_ + (fast ? " fast" : ""));
    if (fail_run_) return Fail("device gone");
    return {};
  }

 private:
  std::string name_;
  bool fail_init_, fail_run_;
  std::vector<std::string>* trace_;
};

TEST_F(ModuleTest, ModuleLoop) {
  std::vector<std::string> trace;
  std::vector<std::unique_ptr<Module>> list;
  list.push_back(std::make_unique<ProbeModule>("a", true, false, &trace));
  list.push_back(std::make_unique<ProbeModule>("b", false, true, &trace));
  list.push_back(std::make_unique<ProbeModule>("c", false, false, &trace));
  std::string console;
  // The callback refers to the local string, so it is removed at the end of the test.
  log::Get().SetConsole([&](std::string_view s) { console += s; }, false);

  cli::Options all;
  all.fast = true;
  cli::RunModules(acq_, list, all);
  // a fails at InitStorage and is therefore never run; b fails in Run, and c still gets its turn.
  // One module's failure does not stop the loop.
  EXPECT_EQ(trace, (std::vector<std::string>{"init a " + dir_.path(), "init b " + dir_.path(),
                                             "run b fast", "init c " + dir_.path(), "run c fast"}));
  EXPECT_EQ(console,
            "ERROR: failed to initialize storage for module a: no room\n"
            "ERROR: failed to run module b: device gone\n");

  trace.clear();
  cli::Options only;
  only.module = "C";  // names match exactly, letter case included
  cli::RunModules(acq_, list, only);
  only.module = "c";
  cli::RunModules(acq_, list, only);
  // "C" matched nothing and left no trace, so the two entries come from "c" alone. A module that
  // is not chosen does not even get its storage prepared.
  EXPECT_EQ(trace, (std::vector<std::string>{"init c " + dir_.path(), "run c"}));
  log::Get().SetConsole(nullptr, false);
}

}  // namespace
}  // namespace kestrel::modules
