// The Files module and the Processes module's collector path on the
// in-memory phone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "module_fixture.h"
#include "modules/all.h"
#include "modules/files.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

using ::testing::ElementsAre;
using testing::FakeDevice;
using ::testing::HasSubstr;
using A = FakeDevice;

const std::string kExe = "'/data/local/tmp/collector'";

std::string Line(const std::string& path, int size) {
  return R"({"path":")" + path + R"(","size":)" + std::to_string(size) +
         R"(,"mode":"-rw-r--r--","mime_type":""})" + "\n";
}

class ListingModuleTest : public ModuleFixture<> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    acq_.TmpDir = "/data/local/tmp/";
    acq_.SdCard = "/sdcard/";
  }
  void WithCollector() {
    acq_.Collector = std::make_shared<adb::Collector>(
        adb::Collector{"/data/local/tmp/collector", false, &adb_, "arm64-v8a"});
    phone_.On("shell [ -f " + kExe + " ] || echo 1", A::Ok(""));
  }
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }
  nlohmann::ordered_json Json(const std::string& name) {
    return nlohmann::ordered_json::parse(testing::ReadFile(dir_ / name));
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& r : Json("files.json")) out.push_back(r["path"]);
    return out;
  }
  // The start folders the module listed, from the commands it sent.
  std::vector<std::string> Listed(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& k : phone_.keys) {
      if (k.starts_with(prefix)) out.push_back(k.substr(prefix.size()));
    }
    return out;
  }
};

TEST_F(ListingModuleTest, CollectorModeFirstSeenPathWins) {
  WithCollector();
  phone_.Otherwise(A::Ok(""))
      .On("shell " + kExe + " find '/system/'", A::Ok(Line("/system/a", 1) + Line("/system/b", 2)))
      .On("shell " + kExe + " find '/'",
          A::Ok(Line("/system/b", 99) + "garbage\n" + Line("/data/x", 3)))
      .On("shell " + kExe + " find '/apex/'", A::Status(1, Line("/apex/kept", 4)));
  ASSERT_TRUE(NewFiles()->Run(acq_, true).has_value());
  EXPECT_THAT(Paths(), ElementsAre("/system/a", "/system/b", "/apex/kept", "/data/x"));
  auto files = Json("files.json");
  EXPECT_EQ(files[1]["size"], 2);  // from /system/, not from /
  std::vector<std::string> keys;
  for (auto& [k, v] : files[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"path", "size", "mode", "user_id", "user_name", "group_id",
                                      "group_name", "changed_time", "modified_time", "access_time",
                                      "error", "context", "sha1", "sha256", "sha512", "md5"}));
  // No probe; the fifteen fixed folders in order, in one device command.
  for (const auto& k : phone_.keys) EXPECT_THAT(k, ::testing::Not(HasSubstr("-maxdepth")));
  const std::vector<std::string> loops = Listed("shell set --; for d in ");
  ASSERT_EQ(loops.size(), 1u) << ::testing::PrintToString(phone_.keys);
  EXPECT_THAT(loops[0], ::testing::StartsWith(
                            "'/sdcard/' '/system/' '/system_ext/' '/vendor/' '/cust/' '/product/' "
                            "'/apex/' '/data/local/tmp/' '/data/media/0/' '/data/misc/radio/' "
                            "'/data/vendor/secradio/' '/data/log/' '/tmp/' '/' '/data/data/'; do " +
                            kExe + " find --listed -- \"$d\" \"$@\";"));
  EXPECT_EQ(Listed("shell " + kExe + " find "), std::vector<std::string>{}) << "none alone";
}

// The folders' listings in one command: a cut names the folder it fell in
// and every later one, and keeps what arrived; a program found missing is
// installed again and its folders listed alone; a shell that does not run
// the loop gets each folder alone.
TEST_F(ListingModuleTest, CollectorLoopCutsMissingProgramAndPlainShells) {
  WithCollector();
  CaptureConsole();
  phone_.Otherwise(A::Ok(""))
      .On("shell " + kExe + " find '/system/'", A::Ok(Line("/system/a", 1)))
      .On("shell " + kExe + " find '/vendor/'", A::Cut(Line("/vendor/v", 2) + R"({"path":"/ven)"));
  auto r = NewFiles()->Run(acq_, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("the list of files is incomplete: output incomplete"));
  EXPECT_THAT(Paths(), ElementsAre("/system/a", "/vendor/v"));
  for (const char* folder : {"/vendor/", "/cust/", "/data/data/"}) {
    EXPECT_THAT(console_, HasSubstr(std::string("Listing files in ") + folder +
                                    " failed: output incomplete"));
  }
  EXPECT_THAT(console_, ::testing::Not(HasSubstr("Listing files in /system/ failed")));

  // The program vanished: the shell says 127 for every folder; it is
  // installed again and each folder listed alone, in order.
  FakeDevice gone;
  gone.Otherwise(A::Status(127))
      .On("shell [ -f " + kExe + " ] || echo 1", A::Ok("1"))
      .On("shell " + kExe + " find '/system/'", A::Ok(Line("/system/a", 1)))
      .On("shell " + kExe + " find '/'", A::Ok(Line("/system/a", 9) + Line("/data/x", 3)));
  for (const char* folder : {"/system/", "/"}) {
    gone.Once("shell " + kExe + " find '" + folder + "'", A::Status(127));
  }
  adb_ = gone.Handle();
  acq_.Collector->Adb = &adb_;
  std::filesystem::remove(dir_ / "files.json");
  auto again = NewFiles()->Run(acq_, false);
  EXPECT_THAT(gone.keys, ::testing::Contains(::testing::StartsWith("push ")));
  ASSERT_TRUE(std::filesystem::exists(dir_ / "files.json")) << ::testing::PrintToString(gone.keys);
  EXPECT_THAT(Paths(), ElementsAre("/system/a", "/data/x"));

  // A shell that prints nothing of the loop: every folder alone.
  FakeDevice plain;
  plain.loops = false;
  plain.Otherwise(A::Ok("")).On("shell " + kExe + " find '/system/'", A::Ok(Line("/system/a", 1)));
  adb_ = plain.Handle();
  acq_.Collector->Adb = &adb_;
  std::filesystem::remove(dir_ / "files.json");
  ASSERT_TRUE(NewFiles()->Run(acq_, false).has_value());
  EXPECT_THAT(Paths(), ElementsAre("/system/a"));
  EXPECT_EQ(
      std::count_if(plain.keys.begin(), plain.keys.end(),
                    [](const std::string& k) { return k.starts_with("shell " + kExe + " find "); }),
      15);
}

// A collector that cannot run (SIGILL on a CPU that lacks an instruction,
// or a folder that refuses execution) is a collector that cannot be used:
// the files are listed with the device's find and the processes with ps,
// each with a WARNING naming why.
TEST_F(ListingModuleTest, CollectorThatCannotRunFallsBackToTheDevicesTools) {
  struct Case {
    int status;
    std::string why;
  };
  const Case cases[] = {
      {132, "dies at once of SIGILL (exit status 132)"},
      {126, "the device refuses to execute the collector at /data/local/tmp/collector"},
  };
  for (const auto& c : cases) {
    FakeDevice phone;
    adb_ = phone.Handle();
    acq_.Collector = std::make_shared<adb::Collector>(
        adb::Collector{"/data/local/tmp/collector", false, &adb_, "arm64-v8a"});
    std::filesystem::remove(dir_ / "files.json");
    std::filesystem::remove(dir_ / "processes.txt");
    console_.clear();
    CaptureConsole();
    phone.Otherwise(A::Status(c.status))
        .On("shell [ -f " + kExe + " ] || echo 1", A::Ok(""))
        .On("shell " + kFindProbe, A::Ok("1 755 1 root root /\n"))
        .On("shell find '/sdcard/' -type f -printf '%T@ %m %s %u %g %p\\0' 2> /dev/null",
            A::Ok(std::string("1.5 644 3 u g /sdcard/a\0", 24)))
        .On("shell find '/' -type f -printf '%T@ %m %s %u %g %p\\0' 2> /dev/null",
            A::Status(1, std::string("2.5 644 4 u g /system/b\0", 25)))
        .On("shell ps -A", A::Ok("PID NAME\n1 init\n"));
    auto processes = NewProcesses()->Run(acq_, false);
    ASSERT_TRUE(processes.has_value()) << processes.error().message();
    EXPECT_EQ(testing::ReadFile(dir_ / "processes.txt"), "PID NAME\n1 init");
    EXPECT_FALSE(Exists("processes.json"));
    EXPECT_FALSE(acq_.Collector->Usable());
    EXPECT_THAT(console_, HasSubstr("WARNING: the"));
    EXPECT_THAT(console_, HasSubstr(c.why));
    EXPECT_THAT(console_, HasSubstr("listing processes with the device's ps instead"));

    // Files, after Processes found it out: no collector command at all.
    phone.keys.clear();
    auto files = NewFiles()->Run(acq_, false);
    ASSERT_TRUE(files.has_value()) << files.error().message();
    EXPECT_THAT(Paths(), ElementsAre("/sdcard/a", "/system/b"));
    EXPECT_THAT(console_, HasSubstr("listing files with the device's find instead"));
    for (const auto& k : phone.keys) EXPECT_THAT(k, ::testing::Not(HasSubstr(kExe)));

    // Files alone (a run of -m files): the loop shows it, the folders are
    // listed with find.
    acq_.Collector->unusable.clear();
    phone.keys.clear();
    std::filesystem::remove(dir_ / "files.json");
    files = NewFiles()->Run(acq_, false);
    ASSERT_TRUE(files.has_value()) << files.error().message();
    EXPECT_THAT(Paths(), ElementsAre("/sdcard/a", "/system/b"));
    EXPECT_FALSE(acq_.Collector->Usable());
    EXPECT_THAT(console_, HasSubstr("listing 15 of 15 start folders with the device's find"));
    EXPECT_EQ(std::count_if(phone.keys.begin(), phone.keys.end(),
                            [](const std::string& k) { return k.starts_with("shell " + kExe); }),
              c.status == 126 ? 1 : 0)
        << "after the loop, one folder alone for 126 (the program may be gone), no more";
  }
}

// A module whose every listing failed is failed, with the reason.
TEST_F(ListingModuleTest, EveryListingFailedFailsTheModule) {
  phone_.Otherwise(A::Status(1)).On("shell " + kFindProbe, A::Ok("1 755 1 root root /\n"));
  auto s = NewFiles()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "no start folder could be listed (15 tried; /sdcard/: exit status 1)");
  EXPECT_FALSE(Exists("files.json"));
}

TEST_F(ListingModuleTest, ExtraStartFolders) {
  struct Case {
    std::string tmp, sdcard;
    std::vector<std::string> extra;
  };
  const Case cases[] = {
      {"/data/local/tmp/", "/sdcard/", {}},
      {"/data/local/tmp/sub/", "/sdcard/", {"/data/local/tmp/sub/"}},
      {"/data/local/tmp/sub/",
       "/storage/emulated/0/",
       {"/data/local/tmp/sub/", "/storage/emulated/0/"}},
  };
  for (const auto& c : cases) {
    acq_.TmpDir = c.tmp;
    acq_.SdCard = c.sdcard;
    auto folders = FileListingFolders(acq_);
    ASSERT_EQ(folders.size(), 15 + c.extra.size());
    EXPECT_EQ(std::vector<std::string>(folders.begin() + 15, folders.end()), c.extra);
  }
}

TEST_F(ListingModuleTest, FindModesChosenByTheProbe) {
  EXPECT_EQ(kFindProbe.size(), 63u);
  // -printf works: full records; find's status 1 keeps what it printed.
  phone_.Otherwise(A::Ok(""))
      .On("shell " + kFindProbe, A::Status(1, "1.5 755 4096 root root /\n"))
      .On("shell find '/' -type f -printf '%T@ %m %s %u %g %p\\0' 2> /dev/null",
          A::Status(1, std::string("1734430532.25 644 10 root sdcard_rw /sdcard/a  b\0", 50)));
  ASSERT_TRUE(NewFiles()->Run(acq_, false).has_value());
  auto files = Json("files.json");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "/sdcard/a  b");
  EXPECT_EQ(files[0]["modified_time"], 1734430532);
  EXPECT_EQ(files[0]["group_name"], "sdcard_rw");

  // No output from the probe: path-only records.
  FakeDevice simple;
  simple.Otherwise(A::Ok(""))
      .On("shell " + kFindProbe, A::Ok(""))
      .On("shell find '/sdcard/' -type f -print0 2> /dev/null",
          A::Ok(std::string("/sdcard/a\0/sdcard/b\0", 20)))
      .On("shell find '/' -type f -print0 2> /dev/null",
          A::Ok(std::string("/sdcard/a\0/system/c\0", 20)));
  adb_ = simple.Handle();
  ASSERT_TRUE(NewFiles()->Run(acq_, false).has_value());
  EXPECT_THAT(Paths(), ElementsAre("/sdcard/a", "/sdcard/b", "/system/c"));
  auto limited = Json("files.json");
  EXPECT_EQ(limited[2]["size"], 0);
  EXPECT_EQ(limited[2]["mode"], "");
  EXPECT_EQ(simple.keys[0], "shell " + kFindProbe);
}

// Names that are not UTF-8 show as U+FFFD in JSON text: such records carry
// the name's bytes as well, and two of them that differ only there are two
// files. A name that holds a line feed is read whole; lines that are not
// records are skipped alone (said at DEBUG) and cost no record.
TEST_F(ListingModuleTest, NamesAreTakenByTheirBytes) {
  CaptureConsole();
  using namespace std::string_literals;
  phone_.Otherwise(A::Ok(""))
      .On("shell " + kFindProbe, A::Ok("1 755 1 root root /\n"))
      .On("shell find '/' -type f -printf '%T@ %m %s %u %g %p\\0' 2> /dev/null",
          A::Ok("1.0 644 1 u g /sdcard/x\xff\0"
                "1.0 644 2 u g /sdcard/x\xfe\0"
                "1.0 644 3 u g /sdcard/two\nlines\0"
                "stray\n1.0 644 4 u g /sdcard/c\0"
                "1.0 644 5 u g /data/local/tmp/a/b\0"
                "junk\nmore\n"s));
  ASSERT_TRUE(NewFiles()->Run(acq_, false).has_value());
  auto files = Json("files.json");
  ASSERT_EQ(files.size(), 5u);
  EXPECT_EQ(files[0]["path"], "/sdcard/x\uFFFD");
  EXPECT_EQ(files[0]["path_hex"], "2f7364636172642f78ff");
  EXPECT_EQ(files[1]["path_hex"], "2f7364636172642f78fe");
  EXPECT_EQ(files[2]["path"], "/sdcard/two\nlines");
  EXPECT_EQ(files[3]["path"], "/sdcard/c");
  EXPECT_FALSE(files[3].contains("path_hex"));
  EXPECT_EQ(files[4]["path"], "/data/local/tmp/a/b");
  EXPECT_EQ(files[4]["size"], 5);
  EXPECT_THAT(console_, HasSubstr("Skipped 3 lines of the find listing of \"/\" that are not "
                                  "records"));

  // The collector sends the bytes of such names the same way.
  FakeDevice phone;
  adb_ = phone.Handle();
  WithCollector();
  phone_.Otherwise(A::Ok(""));
  phone.Otherwise(A::Ok(""))
      .On("shell [ -f " + kExe + " ] || echo 1", A::Ok(""))
      .On("shell " + kExe + " find '/'",
          A::Ok(R"({"path":"/x\ufffd","path_hex":"2f78ff","size":1})"
                "\n"
                R"({"path":"/x\ufffd","path_hex":"2f78fe","size":2})"
                "\n"
                R"({"path":"/y","path_hex":"zz"})"
                "\n"));  // not hex: no record
  ASSERT_TRUE(NewFiles()->Run(acq_, false).has_value());
  auto collected = Json("files.json");
  ASSERT_EQ(collected.size(), 2u);
  EXPECT_EQ(collected[0]["path_hex"], "2f78ff");
  EXPECT_EQ(collected[1]["size"], 2);
}

TEST_F(ListingModuleTest, NothingListedIsNull) {
  phone_.Otherwise(A::Ok(""));
  ASSERT_TRUE(NewFiles()->Run(acq_, false).has_value());
  EXPECT_EQ(testing::ReadFile(dir_ / "files.json"), "null");
}

TEST_F(ListingModuleTest, CutListingKeepsItsRecordsAndFailsTheModule) {
  WithCollector();
  phone_.Otherwise(A::Ok("")).On("shell " + kExe + " find '/'",
                                 A::Cut(Line("/a", 1) + R"({"path":"/b")"));
  auto s = NewFiles()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("the list of files is incomplete: output incomplete"));
  EXPECT_THAT(Paths(), ElementsAre("/a"));

  // A device that stops answering before any record: no files.json at all
  // (it would read as a phone without files), and no reinstall attempt.
  std::filesystem::remove(dir_ / "files.json");
  phone_.keys.clear();
  phone_.On("shell " + kExe + " find '/'", A::Cut(""));
  s = NewFiles()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(), HasSubstr("the list of files is incomplete: output incomplete"));
  EXPECT_FALSE(Exists("files.json"));
  for (const auto& k : phone_.keys) EXPECT_THAT(k, ::testing::Not(::testing::StartsWith("push")));
}

TEST_F(ListingModuleTest, ProcessesThroughTheCollector) {
  WithCollector();
  phone_.On("shell " + kExe + " ps",
            A::Ok(R"j([{"pid":9,"filename":"(b)"},{"pid":3,"filename":"(a)","command_line":null}])j"
                  "\n"));
  ASSERT_TRUE(NewProcesses()->Run(acq_, false).has_value());
  auto list = Json("processes.json");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["pid"], 9);  // the collector's order
  EXPECT_TRUE(list[1]["command_line"].is_null());
  EXPECT_FALSE(Exists("processes.txt"));

  // A list that does not decode or is cut keeps the records that were
  // whole and the collector's bytes, and fails the module; no ps -A in its
  // place.
  struct Case {
    FakeDevice::Answer answer;
    std::string error;
    bool cut;
  };
  const Case cases[] = {
      {A::Ok(R"([{"pid":9},{"pid":-1},{"pid":4}])"), "\"pid\" does not fit", false},
      {A::Cut(R"([{"pid":9},{"pid":4,"filen)"), "output incomplete", true},
  };
  for (const auto& c : cases) {
    phone_.keys.clear();
    std::filesystem::remove(dir_ / "processes.json");
    phone_.On("shell " + kExe + " ps", c.answer);
    auto s = NewProcesses()->Run(acq_, false);
    ASSERT_FALSE(s.has_value());
    EXPECT_THAT(s.error().message(),
                HasSubstr("the process list is incomplete (1 processes kept)"));
    EXPECT_THAT(s.error().message(), HasSubstr(c.error));
    EXPECT_EQ(adb::IsIncomplete(s.error()), c.cut);
    auto kept = Json("processes.json");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["pid"], 9);
    EXPECT_EQ(testing::ReadFile(dir_ / "processes_raw.txt"), c.answer.output);
    EXPECT_FALSE(Exists("processes.txt"));
    for (const auto& k : phone_.keys) EXPECT_NE(k, "shell ps -A");
  }
}

// What arrived of a list cut short is kept; when even that cannot be kept,
// the module's reason says so (and an ERROR line), for processes and mounts.
TEST_F(ListingModuleTest, PartialListsThatCannotBeKeptAreSaid) {
  CaptureConsole();
  WithCollector();
  auto store = std::make_unique<testing::MemoryStore>();
  auto* memory = store.get();
  acq_.store = std::move(store);
  memory->refuse = {"processes.json", "mounts.json"};
  phone_.On("shell " + kExe + " ps", A::Cut(R"([{"pid":9},{"pid":4,"filen)"));
  auto s = NewProcesses()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(),
              HasSubstr("the process list is incomplete (1 processes, not kept): output "
                        "incomplete"));
  EXPECT_THAT(s.error().message(),
              HasSubstr("; processes.json could not be kept: no space left on device"));
  EXPECT_TRUE(adb::IsIncomplete(s.error()));
  EXPECT_THAT(console_, HasSubstr("Failed to keep the 1 whole processes in processes.json"));
  EXPECT_TRUE(memory->outputs.contains("processes_raw.txt"));

  phone_.On("shell mount", A::Cut("/dev/a / ext4 ro 0 0\n/dev/b /data ext4"))
      .On("shell cat /proc/mounts", A::Ok(""));
  s = NewMounts()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().message(),
              HasSubstr("failed to collect mount information: output incomplete"));
  EXPECT_THAT(s.error().message(),
              HasSubstr("; the 2 entries read could not be kept: no space left on device"));
  EXPECT_THAT(console_, HasSubstr("Failed to keep the 2 mount entries read in mounts.json"));
}

// A process list beyond what is parsed: kept whole as it came, not parsed,
// and the module says so with the limit.
TEST_F(ListingModuleTest, ProcessListBeyondTheLimitIsKeptWhole) {
  WithCollector();
  std::string flood = "[";
  while (flood.size() <= adb::kMaxProcessListBytes) flood += R"({"pid":1,"filename":"x"},)";
  phone_.On("shell " + kExe + " ps", A::Ok(flood));
  auto s = NewProcesses()->Run(acq_, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(),
            "output of `collector ps` exceeds 64 MiB; not parsed; kept in processes_raw.txt");
  EXPECT_TRUE(testing::ReadFile(dir_ / "processes_raw.txt") == flood);
  EXPECT_FALSE(Exists("processes.json"));
  EXPECT_FALSE(Exists("processes.txt"));
}

}  // namespace
}  // namespace kestrel::modules
