#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>

#include "cli/run.h"
#include "crypto/sha256.h"
#include "module_fixture.h"
#include "modules/all.h"
#include "modules/save.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::ScratchDir;
using A = FakeDevice;

class ModuleTest : public ModuleFixture<> {
 protected:
  void SetUp() override { ModuleFixture::SetUp(); }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
  std::string Read(const std::string& name) { return ReadFile(dir_ / name); }
  Status RunModule(std::unique_ptr<Module> m) { return m->Run(acq_, false); }
};

TEST_F(ModuleTest, CommandOutputIsSavedByteForByteAfterTrimming) {
  phone_.On("shell getprop", A::Ok("\n [ro.x]: [caf\351 <&>]\n\n\n"))
      .On("shell dumpsys", A::Status(1));
  ASSERT_TRUE(RunModule(NewGetProp()).has_value());
  EXPECT_EQ(Read("getprop.txt"), "[ro.x]: [caf\xe9 <&>]");
  auto s = NewDumpsys()->Run(acq_, true);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to run `adb shell dumpsys`: exit status 1");
  EXPECT_FALSE(Exists("dumpsys.txt"));
  EXPECT_EQ(phone_.keys, (std::vector<std::string>{"shell getprop", "shell dumpsys"}));
}

// Output cut short: what arrived is kept under the result's name, and the
// module fails saying how much arrived. No module reports a cut as success.
TEST_F(ModuleTest, OutputCutShortIsKeptAndTheModuleFails) {
  const std::string cut = "output incomplete: the connection to the device ended after 9 bytes";
  struct Case {
    std::function<std::unique_ptr<Module>()> make;
    std::string command;
    std::string file;  // where the partial output is kept ("" for none)
    std::string error;
    std::string kept = "partial";  // what that file holds
  };
  const Case cases[] = {
      {NewGetProp, "shell getprop", "getprop.txt", "failed to run `adb shell getprop`: " + cut},
      {NewDumpsys, "shell dumpsys", "dumpsys.txt", "failed to run `adb shell dumpsys`: " + cut},
      {NewServices, "shell service list", "services.txt",
       "failed to run `adb shell service list`: " + cut},
      {NewSELinux, "shell getenforce", "selinux.txt",
       "failed to run `adb shell getenforce`: " + cut},
      {NewEnvironment, "shell env", "env.txt", "failed to run `adb shell env`: " + cut},
      {NewProcesses, "shell ps -A", "processes.txt", "failed to run `adb shell ps -A`: " + cut},
      {NewSettings, "shell cmd settings list system", "settings_system.txt",
       "failed to run `cmd settings system`: " + cut},
      {NewLogcat, "shell logcat -d -b all \"*:V\"", "logcat.txt",
       "failed to run `adb shell logcat`: " + cut},
      {NewRootBinaries, "shell which -a  su", "", "failed to probe for su: " + cut},
      {NewMounts, "shell mount", "mounts.json", "failed to collect mount information: " + cut,
       "[\n    \"partial\"\n]"},
  };
  for (const auto& c : cases) {
    FakeDevice phone;
    phone.On(c.command, A::Cut("partial\n\n")).Otherwise(A::Status(1));
    adb::ADB handle = phone.Handle();
    ScratchDir dir;
    acquisition::Acquisition acq;
    acq.Adb = &handle;
    acq.StoragePath = dir.path();
    acq.store = acquisition::NewFolderStore(dir.path());
    auto s = c.make()->Run(acq, false);
    ASSERT_FALSE(s.has_value()) << c.command;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_TRUE(adb::IsIncomplete(s.error())) << c.command;
    if (!c.file.empty()) {
      EXPECT_EQ(ReadFile(dir / c.file), c.kept) << c.command;
    }
    // A cut before the first byte leaves no empty result behind.
    FakeDevice gone;
    gone.Otherwise(A::Cut(""));
    handle = gone.Handle();
    ScratchDir empty;
    acq.StoragePath = empty.path();
    acq.store = acquisition::NewFolderStore(empty.path());
    ASSERT_FALSE(c.make()->Run(acq, false).has_value()) << c.command;
    EXPECT_TRUE(std::filesystem::is_empty(empty.path())) << c.command;
    // Nothing reads as a finding when the device did not answer.
    EXPECT_FALSE(std::filesystem::exists(dir / "root_binaries.json"));
  }
}

// Output larger than what the modules hold in memory goes into the store
// whole (trimmed at its ends as before), with the digest of what was
// written; a command that fails after sending that much keeps it too, and
// fails with the same text as before.
TEST_F(ModuleTest, LargeOutputGoesIntoTheStoreWhole) {
  std::string body;
  for (int i = 0; body.size() < 3 * DeviceOutput::kHold; ++i) {
    body += "line " + std::to_string(i) + "\t[value]\n";
    if (i % 1000 == 0) body += std::string(3000, ' ') + "\n\n";  // inner blanks stay
  }
  body += "end";
  const std::string answer = "\n \n" + body + " \n\n\n";
  struct Case {
    std::function<std::unique_ptr<Module>()> make;
    std::string command;
    std::string file;
    std::string error;  // when the command then exits with status 1
  };
  const Case cases[] = {
      {NewGetProp, "shell getprop", "getprop.txt", "failed to run `adb shell getprop`"},
      {NewDumpsys, "shell dumpsys", "dumpsys.txt", "failed to run `adb shell dumpsys`"},
      {NewServices, "shell service list", "services.txt", "failed to run `adb shell service list`"},
      {NewEnvironment, "shell env", "env.txt", "failed to run `adb shell env`"},
      {NewProcesses, "shell ps -A", "processes.txt", "failed to run `adb shell ps -A`"},
      {NewSettings, "shell cmd settings list system", "settings_system.txt",
       "failed to run `cmd settings system`"},
      {NewLogcat, "shell logcat -d -b all \"*:V\"", "logcat.txt",
       "failed to run `adb shell logcat`"},
  };
  crypto::Sha256 digest;
  digest.Update(body);
  for (const auto& c : cases) {
    for (int status : {0, 1}) {
      FakeDevice phone;
      phone.On(c.command, A::Status(status, answer)).Otherwise(A::Ok("small"));
      adb::ADB handle = phone.Handle();
      ScratchDir dir;
      acquisition::Acquisition acq;
      acq.Adb = &handle;
      acq.StoragePath = dir.path();
      acq.store = acquisition::NewFolderStore(dir.path());
      auto s = c.make()->Run(acq, false);
      if (status == 0) {
        ASSERT_TRUE(s.has_value()) << c.command << ": " << s.error().message();
      } else {
        ASSERT_FALSE(s.has_value()) << c.command;
        EXPECT_EQ(s.error().message(), c.error + ": exit status 1");
      }
      EXPECT_TRUE(ReadFile(dir / c.file) == body) << c.command << " status " << status;
      const auto* entry = acq.store->ledger().Find(c.file);
      ASSERT_NE(entry, nullptr) << c.command;
      EXPECT_EQ(entry->sha256, digest.HexDigest()) << c.command;
      EXPECT_EQ(entry->bytes, body.size()) << c.command;
    }
  }
}

// A fixed-purpose command whose answer never ends is stopped at its bound:
// what came up to it is kept, and the module is incomplete, saying so. A
// bulk output of the same size is no fault.
TEST_F(ModuleTest, FixedPurposeAnswersHaveABound) {
  struct Case {
    std::function<std::unique_ptr<Module>()> make;
    std::string command, file;
    size_t bound;
    std::string error;
  };
  const Case cases[] = {
      {NewSELinux, "shell getenforce", "selinux.txt", adb::kFixedAnswerLimit,
       "output of `getenforce` exceeds 64 KiB; stopped there, the first 64 KiB kept"},
      {NewEnvironment, "shell env", "env.txt", adb::kEnvironmentLimit,
       "output of `env` exceeds 1 MiB; stopped there, the first 1 MiB kept"},
  };
  for (const auto& c : cases) {
    std::string endless;
    while (endless.size() < 2 * c.bound + 100) endless += "Enforcing_\n";
    FakeDevice phone;
    phone.On(c.command, A::Ok(endless));
    adb::ADB handle = phone.Handle();
    ScratchDir dir;
    acquisition::Acquisition acq;
    acq.Adb = &handle;
    acq.StoragePath = dir.path();
    acq.store = acquisition::NewFolderStore(dir.path());
    auto s = c.make()->Run(acq, false);
    ASSERT_FALSE(s.has_value()) << c.command;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_TRUE(adb::IsIncomplete(s.error())) << "reported like a cut";
    std::string kept = ReadFile(dir / c.file);
    EXPECT_EQ(kept.size(), c.bound);  // ends inside a line: nothing to trim
    EXPECT_TRUE(kept == endless.substr(0, c.bound));
  }
  // dumpsys keeps no bound beyond the disk.
  phone_.On("shell dumpsys", A::Ok(std::string(3 << 20, 'd')));
  ASSERT_TRUE(RunModule(NewDumpsys()).has_value());
  EXPECT_EQ(Read("dumpsys.txt").size(), size_t{3} << 20);
}

// The trim of a streamed output, whatever the chunks it arrives in, and
// whether it is still held or already in the store.
TEST(DeviceOutputTrim, SameTextAsTrimmingTheWhole) {
  const std::string long_blanks(DeviceOutput::kMostHeldSpace + 1, ' ');
  struct Case {
    std::vector<std::string> chunks;
    std::string stored;
  };
  const Case cases[] = {
      {{" \n", "a", " ", "b\n\n"}, "a b"},
      {{"\n\n", "\t"}, ""},
      {{}, ""},
      {{"a", "\n", "\n", "b"}, "a\n\nb"},
      {{"ab \n", "  ", "cd"}, "ab \n  cd"},
      {{"x", long_blanks, "y"}, "x" + long_blanks + "y"},
      // Holding back a longer run would cost memory the phone chooses: it is
      // passed on, even at the very end.
      {{"x", long_blanks}, "x" + long_blanks},
  };
  for (size_t hold : {size_t{2}, DeviceOutput::kHold}) {
    for (const auto& c : cases) {
      testing::MemoryStore* store = nullptr;
      acquisition::Acquisition acq;
      auto owned = std::make_unique<testing::MemoryStore>();
      store = owned.get();
      acq.store = std::move(owned);
      DeviceOutput out(acq, "out.txt", hold);
      for (const auto& chunk : c.chunks) ASSERT_TRUE(out.Write(chunk).has_value());
      ASSERT_TRUE(out.Save().has_value());
      ASSERT_EQ(store->outputs.count("out.txt"), 1u);
      EXPECT_TRUE(store->outputs["out.txt"] == c.stored)
          << "hold " << hold << ", case " << (&c - cases);
    }
  }
}

// A mount table beyond what is parsed is kept whole as it came, in a file of
// its own; the other source still gives its entries, and the module fails
// naming the command and the limit.
TEST_F(ModuleTest, MountTableBeyondTheLimitIsKeptWholeAndNotParsed) {
  std::string flood;
  while (flood.size() <= (size_t{16} << 20)) flood += "tmpfs /mnt/x tmpfs rw 0 0\n";
  phone_.On("shell mount", A::Ok(flood))
      .On("shell cat /proc/mounts", A::Ok("proc /proc proc rw 0 0\n"));
  auto s = RunModule(NewMounts());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed to collect mount information: output of `mount` exceeds 16 MiB; not parsed; "
            "kept whole in mount.txt");
  EXPECT_TRUE(adb::IsIncomplete(s.error()));
  EXPECT_TRUE(Read("mount.txt") == flood);
  crypto::Sha256 digest;
  digest.Update(flood);
  EXPECT_EQ(acq_.store->ledger().Find("mount.txt")->sha256, digest.HexDigest());
  EXPECT_EQ(Read("mounts.json"), "[\n    \"proc /proc proc rw 0 0\"\n]");
  EXPECT_FALSE(Exists("proc_mounts.txt"));
}

TEST_F(ModuleTest, SettingsStopsAtTheFailingNamespace) {
  phone_.On("shell cmd settings list system", A::Ok("table of system"))
      .On("shell cmd settings list secure", A::Status(1));
  auto s = RunModule(NewSettings());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to run `cmd settings secure`: exit status 1");
  EXPECT_EQ(Read("settings_system.txt"), "table of system");
  EXPECT_FALSE(Exists("settings_secure.txt"));
  EXPECT_FALSE(Exists("settings_global.txt"));
}

TEST_F(ModuleTest, LogcatPreviousBoot) {
  phone_.On("shell logcat -d -b all \"*:V\"", A::Ok("current\n"))
      .On("shell logcat -L -b all \"*:V\"", A::Status(1, "logcat: invalid option -- L"));
  ASSERT_TRUE(RunModule(NewLogcat()).has_value());
  EXPECT_EQ(Read("logcat.txt"), "current");
  EXPECT_FALSE(Exists("logcat_old.txt"));

  // A previous-boot dump that is cut short is no "device without one".
  phone_.On("shell logcat -L -b all \"*:V\"", A::Cut("old lines\n"));
  auto s = RunModule(NewLogcat());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "failed to run `adb shell logcat -L`: output incomplete: the connection to the "
            "device ended after 10 bytes");
  EXPECT_EQ(Read("logcat_old.txt"), "old lines");
}

TEST_F(ModuleTest, MountsMerging) {
  phone_
      .On("shell mount",
          A::Ok("rootfs / rootfs ro 0 0\nrootfs / rootfs ro 0 0\n\n/dev/a /data ext4 rw 0 0\n"))
      .On("shell cat /proc/mounts",
          A::Ok("  /dev/a /data ext4 rw 0 0  \nproc /proc proc rw 0 0\nproc /proc proc rw 0 0\n"));
  ASSERT_TRUE(RunModule(NewMounts()).has_value());
  EXPECT_EQ(Read("mounts.json"),
            "[\n"
            "    \"rootfs / rootfs ro 0 0\",\n"
            "    \"rootfs / rootfs ro 0 0\",\n"
            "    \"/dev/a /data ext4 rw 0 0\",\n"
            "    \"proc /proc proc rw 0 0\"\n"
            "]");

  FakeDevice failing;  // both commands run and fail: no entries, written as null
  adb_ = failing.Otherwise(A::Status(1)).Handle();
  ASSERT_TRUE(RunModule(NewMounts()).has_value());
  EXPECT_EQ(Read("mounts.json"), "null");
}

// A hostile or huge mount table must not stall the run: 100,000 lines from
// each source merge in a fraction of a second (a search over the list kept
// so far took about a minute of processor time).
TEST_F(ModuleTest, MountsMergeLargeTablesQuickly) {
  std::string mount, proc;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    mount += "/dev/block/dm-" + std::to_string(i) + " /mnt/m" + std::to_string(i) + " ext4 rw\n";
    // Half already listed by mount, half new, each new line twice.
    proc += "/dev/block/dm-" + std::to_string(i) + " /mnt/m" + std::to_string(i) +
            (i % 2 ? " ext4 rw" : " f2fs ro") + "\n";
    if (i % 2 == 0)
      proc += "/dev/block/dm-" + std::to_string(i) + " /mnt/m" + std::to_string(i) + " f2fs ro\n";
  }
  phone_.On("shell mount", A::Ok(mount)).On("shell cat /proc/mounts", A::Ok(proc));
  // Processor time of this thread, which a loaded machine does not inflate.
  auto cpu = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  auto start = cpu();
  ASSERT_TRUE(RunModule(NewMounts()).has_value());
  auto took = cpu() - start;
  EXPECT_LT(took, std::chrono::seconds(10));
  std::printf("merged in %.3f s of processor time\n", std::chrono::duration<double>(took).count());
  std::string json = Read("mounts.json");
  size_t lines = std::count(json.begin(), json.end(), '\n');
  EXPECT_EQ(lines, size_t(n + n / 2 + 1));  // "[" line, n from mount, n/2 new ones
  EXPECT_NE(json.find("\"/dev/block/dm-0 /mnt/m0 f2fs ro\""), std::string::npos);
  EXPECT_EQ(json.find("\"/dev/block/dm-0 /mnt/m0 f2fs ro\""),
            json.rfind("\"/dev/block/dm-0 /mnt/m0 f2fs ro\""));
}

// The fake phone's shell runs no loop (it answers the probe for all names
// with status 1 and nothing else), so it is asked one name at a time: the
// same rules hold for those commands.
TEST_F(ModuleTest, RootBinaries) {
  phone_.On("shell which -a  su", A::Ok("/system/bin/su\n/system/xbin/su\n"))
      .On("shell which -a  busybox", A::Ok("which: not found"))
      .On("shell which -a  magisk", A::Ok("/sbin/magisk\n"))
      .Otherwise(A::Status(1));
  ASSERT_TRUE(RunModule(NewRootBinaries()).has_value());
  EXPECT_EQ(Read("root_binaries.json"),
            "[\n    \"/system/bin/su\\n/system/xbin/su\",\n    \"/sbin/magisk\"\n]");

  FakeDevice clean;
  adb_ = clean.Otherwise(A::Status(1)).Handle();
  ASSERT_TRUE(RunModule(NewRootBinaries()).has_value());
  EXPECT_EQ(Read("root_binaries.json"), "[]");
  EXPECT_EQ(clean.keys.size(), 11u);

  // A probe that failed is no finding: the module fails and writes nothing.
  struct Case {
    FakeDevice::Answer answer;
    std::string error;
  };
  const Case failures[] = {
      {A::Status(127), "failed to probe for su: the device has no `which` (exit status 127)"},
      {A::Status(2, "which: bad option"), "failed to probe for su: exit status 2"},
      {A::Ok(std::string(64 << 10, '/') + "su"),
       "failed to probe for su: output of `which -a  su` exceeds 64 KiB; not parsed"},
  };
  for (const auto& c : failures) {
    std::filesystem::remove(dir_ / "root_binaries.json");
    FakeDevice phone;
    adb_ = phone.Otherwise(c.answer).Handle();
    auto s = RunModule(NewRootBinaries());
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_FALSE(Exists("root_binaries.json"));
  }
}

TEST_F(ModuleTest, ProcessesWithoutCollectorUsesPs) {
  phone_.On("shell ps -A", A::Ok("USER PID\nroot 1\n"));
  ASSERT_TRUE(RunModule(NewProcesses()).has_value());
  EXPECT_EQ(Read("processes.txt"), "USER PID\nroot 1");
  EXPECT_FALSE(Exists("processes.json"));
}

TEST_F(ModuleTest, SaveHelpers) {
  EXPECT_EQ(saveStringToAcquisition(acq_, "", "x").error().message(), "filename cannot be empty");
  EXPECT_EQ(saveDataToAcquisition(acq_, "x.json", nullptr).error().message(), "data cannot be nil");
  ASSERT_TRUE(saveStringToAcquisition(acq_, "t.txt", "long old content").has_value());
  ASSERT_TRUE(saveStringToAcquisition(acq_, "t.txt", "").has_value());
  EXPECT_EQ(Read("t.txt"), "");
  ASSERT_TRUE(saveDataToAcquisition(acq_, "e.json", StringList(std::vector<std::string>{})));
  EXPECT_EQ(Read("e.json"), "[]");
  auto s = saveStringToAcquisition(acq_, "nosuchdir/x.txt", "x");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "failed to create file \"" + dir_.path() +
                                     "/nosuchdir/x.txt\": open " + dir_.path() +
                                     "/nosuchdir/x.txt: no such file or directory");
  // Names that would lead out of the acquisition are refused in either store.
  for (const char* bad : {"../x.txt", "/etc/x.txt", "a/../../x.txt"}) {
    auto r = saveStringToAcquisition(acq_, bad, "x");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("unsafe zip entry name")) << bad;
  }
}

// Modules that record what the loop did with them.
class ProbeModule : public Module {
 public:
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
  log::Get().SetConsole([&](std::string_view s) { console += s; }, false);

  cli::Options all;
  all.fast = true;
  cli::RunModules(acq_, list, all);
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
  EXPECT_EQ(trace, (std::vector<std::string>{"init c " + dir_.path(), "run c"}));
  log::Get().SetConsole(nullptr, false);
}

// The runner's idle notice names the module in progress, and none once the
// loop is over.
TEST_F(ModuleTest, TheRunnerNamesTheModuleInProgress) {
  class Named : public Module {
   public:
    Named(std::string name, std::vector<std::string>* seen) : name_(std::move(name)), seen_(seen) {}
    std::string Name() const override { return name_; }
    Status InitStorage(const std::string&) override { return {}; }
    Status Run(acquisition::Acquisition& acq, bool) override {
      seen_->push_back(acq.Adb->runner->watch().activity);
      return {};
    }

   private:
    std::string name_;
    std::vector<std::string>* seen_;
  };
  std::vector<std::string> seen;
  std::vector<std::unique_ptr<Module>> list;
  list.push_back(std::make_unique<Named>("logcat", &seen));
  list.push_back(std::make_unique<Named>("dumpsys", &seen));
  cli::RunModules(acq_, list, cli::Options{});
  EXPECT_EQ(seen, (std::vector<std::string>{"logcat", "dumpsys"}));
  EXPECT_EQ(phone_.watch().activity, "");
}

}  // namespace
}  // namespace kestrel::modules
