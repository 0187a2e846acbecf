// Device file listings and the collector client against the in-memory phone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "adb/collector.h"
#include "assets/assets.h"
#include "crypto/sha256.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::adb {
namespace {

using ::testing::ElementsAre;
using testing::FakeDevice;
using ::testing::HasSubstr;
using A = FakeDevice;

const std::string kFull =
    "shell find '/sdcard/' -type f -printf '%T@ %m %s %u %g %p\\0' 2> /dev/null";
const std::string kLimited = "shell find '/sdcard/' -type f -print0 2> /dev/null";
const std::string kLines = "shell find '/sdcard/' -type f 2> /dev/null";

std::vector<std::string> Paths(const std::vector<FileInfo>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.Path);
  return out;
}

TEST(ListFiles, FindDiagnosticsDroppedAndFailuresHidden) {
  FakeDevice phone;
  phone.On("shell find '/data/anr' 2> /dev/null",
           A::Status(1, "/data/anr\nfind: /data/anr/x: Permission denied\n/data/anr/a b\n"));
  auto a = phone.Handle();
  EXPECT_THAT(*a.ListFiles("/data/anr", ListBy::kFind), ElementsAre("/data/anr", "/data/anr/a b"));
  EXPECT_TRUE(a.ListFiles("/missing", ListBy::kFind)->empty());  // exit status 127, no output
  phone.On("shell ls '/x'", A::Ok("ls: /x: No such file or directory"));
  EXPECT_EQ(a.ListFiles("/x", ListBy::kLs).error().message(), "ls: /x: No such file or directory");
}

TEST(FindFullCommand, RecordsEndInANul) {
  EXPECT_EQ(kFindFullFormat, "'%T@ %m %s %u %g %p\\0'");
  FakeDevice phone;
  using namespace std::string_literals;
  phone.On(kFull, A::Ok("1.0 644 1\0"s  // three fields: no record
                        "512.75 644 1024 root sdcard_rw /sdcard/My notes.txt\0"
                        "-7.9 600 big u g /sdcard/two  blanks\tand tab \0"
                        // a name with a line feed is read whole
                        "1.0 644 3 u g /sdcard/line\nfeed.txt\0"
                        "1e300 644 5 u g /sdcard/huge-time\0"
                        // lines that are not records, after the last one
                        "x\ny\n"));
  auto a = phone.Handle();
  auto files = a.FindFullCommand("/sdcard/");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  ASSERT_EQ(files->size(), 4u);
  FileInfo first;
  first.Path = "/sdcard/My notes.txt";
  first.ModifiedTime = 512;
  first.Mode = "644";
  first.Size = 1024;
  first.UserName = "root";
  first.GroupName = "sdcard_rw";
  EXPECT_EQ((*files)[0], first);
  // The path is kept byte for byte; a size that is no number stays 0.
  EXPECT_EQ((*files)[1].Path, "/sdcard/two  blanks\tand tab ");
  EXPECT_EQ((*files)[1].ModifiedTime, -7);
  EXPECT_EQ((*files)[1].Size, 0);
  EXPECT_EQ((*files)[2].Path, "/sdcard/line\nfeed.txt");
  EXPECT_EQ((*files)[3].ModifiedTime, 0);  // does not fit
  EXPECT_EQ(phone.keys, std::vector<std::string>{kFull});
}

// Path-only listings: NUL-ended names keep a name with a line feed whole; a
// find without -print0 (nothing printed, a failure) is asked for lines.
TEST(FindCommands, PathOnlyNamesEndInANulOrFallBackToLines) {
  using namespace std::string_literals;
  FakeDevice nul;
  nul.On(kLimited, A::Ok("/sdcard/new\nline.txt\0/sdcard/b\0"s));
  auto a = nul.Handle();
  auto files = a.FindLimitedCommand("/sdcard/");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_THAT(Paths(*files), ElementsAre("/sdcard/new\nline.txt", "/sdcard/b"));
  EXPECT_EQ(nul.keys, std::vector<std::string>{kLimited});

  FakeDevice old;
  old.On(kLimited, A::Status(1, "")).On(kLines, A::Ok("/sdcard/a\n/sdcard/b\n"));
  auto b = old.Handle();
  files = b.FindLimitedCommand("/sdcard/");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_THAT(Paths(*files), ElementsAre("/sdcard/a", "/sdcard/b"));
  EXPECT_EQ(old.keys, (std::vector<std::string>{kLimited, kLines}));
}

TEST(FindCommands, FailureGivesNoRecordsAndEmptyOutputNoError) {
  FakeDevice phone;
  phone.On(kFull, A::Status(1, std::string("1 644 1 u g /sdcard/a\0", 22)))
      .On(kLimited, A::Status(1, std::string("/sdcard/a\0", 10)));
  auto a = phone.Handle();
  EXPECT_EQ(a.FindFullCommand("/sdcard/").error().message(), "exit status 1");
  EXPECT_EQ(a.FindLimitedCommand("/sdcard/").error().message(), "exit status 1");

  FakeDevice empty;
  empty.On(kLimited, A::Ok(""));
  auto b = empty.Handle();
  EXPECT_TRUE(b.FindLimitedCommand("/sdcard/")->empty());

  // The streamed form delivers what arrived before the failure.
  std::vector<std::string> got;
  auto s = a.FindLimitedEach("/sdcard/", [&](FileInfo&& f) -> Status {
    got.push_back(f.Path);
    return {};
  });
  EXPECT_FALSE(s.has_value());
  EXPECT_THAT(got, ElementsAre("/sdcard/a"));
}

TEST(FindCommands, FolderReachesFindAsOneWord) {
  FakeDevice phone;
  phone.Otherwise(A::Ok(""));
  auto a = phone.Handle();
  (void)a.FindLimitedCommand("/sdcard/it's a dir/");
  (void)a.FindFullCommand("/sdcard/it's a dir/");
  EXPECT_EQ(phone.calls[0],
            (std::vector<std::string>{"adb", "shell", "find", "'/sdcard/it'\\''s a dir/'", "-type",
                                      "f", "-print0", "2>", "/dev/null"}));
  EXPECT_EQ(phone.calls[1][3], "'/sdcard/it'\\''s a dir/'");
  EXPECT_EQ(phone.calls[1][7], "'%T@ %m %s %u %g %p\\0'");
}

TEST(FileInfo, JsonHasEverySixteenKeys) {
  FileInfo f;
  f.Path = "/sdcard/a<b>";
  std::string out;
  json::Writer w(out, 0);
  f.WriteJson(w);
  EXPECT_EQ(out,
            R"({"path":"/sdcard/a\u003cb\u003e","size":0,"mode":"","user_id":0,"user_name":"",)"
            R"("group_id":0,"group_name":"","changed_time":0,"modified_time":0,"access_time":0,)"
            R"("error":"","context":"","sha1":"","sha256":"","sha512":"","md5":""})");
}

TEST(LineSink, SplitsAcrossWritesAndSkipsOverlongLines) {
  std::vector<std::string> lines;
  LineSink sink(
      [&](std::string_view l) -> Status {
        lines.emplace_back(l);
        return {};
      },
      8);
  for (std::string_view chunk : {"ab", "c\nde", "f\n0123456789", "abcdef\nok\n", "tail"}) {
    ASSERT_TRUE(sink.Write(chunk).has_value());
  }
  ASSERT_TRUE(sink.Finish().has_value());
  EXPECT_THAT(lines, ElementsAre("abc", "def", "ok", "tail"));
  EXPECT_EQ(sink.overlong(), 1u);

  // A line that never ends is dropped, not held.
  LineSink endless([&](std::string_view) -> Status { return Fail("must not be called"); }, 8);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(endless.Write(std::string(100, 'x')).has_value());
  EXPECT_TRUE(endless.Finish().has_value());
  EXPECT_EQ(endless.overlong(), 1u);

  // The receiver's refusal stops the stream.
  LineSink refusing([](std::string_view) -> Status { return Fail("disk full"); });
  EXPECT_EQ(refusing.Write("a\nb\n").error().message(), "disk full");
}

const std::string kRecord =
    R"({"path":"/sdcard/a","size":3,"mode":"-rw-r--r--","user_id":1000,"group_id":1015,)"
    R"("changed_time":-5,"modified_time":1734430532,"access_time":0,"error":"",)"
    R"("context":"u:object_r:media_rw_data_file:s0","md5":"m","sha1":"s1","sha256":"s2",)"
    R"("sha512":"s5","mime_type":"text/plain; charset=utf-8"})";

TEST(ParseCollectorLine, AcceptsRecordsDropsUnknownKeys) {
  auto f = ParseCollectorLine(kRecord);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Path, "/sdcard/a");
  EXPECT_EQ(f->Size, 3);
  EXPECT_EQ(f->UserId, 1000u);
  EXPECT_EQ(f->GroupId, 1015u);
  EXPECT_EQ(f->ChangeTime, -5);
  EXPECT_EQ(f->ModifiedTime, 1734430532);
  EXPECT_EQ(f->Context, "u:object_r:media_rw_data_file:s0");
  EXPECT_EQ(f->MD5, "m");
  EXPECT_EQ(f->SHA512, "s5");
  EXPECT_EQ(f->UserName, "");
  EXPECT_EQ(f->GroupName, "");

  // Unknown keys are skipped whatever they hold; null leaves a field empty.
  auto g = ParseCollectorLine(
      R"({"x":{"y":[1,{"z":null}]},"path":"/p\u00e9","size":null,"sha1":null,"extra":true})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->Path, "/p\xc3\xa9");
  EXPECT_EQ(g->Size, 0);
}

TEST(ParseCollectorLine, RefusesWhatDoesNotFit) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_unknown = R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  const std::string cases[] = {
      "not json",
      "",
      "null",
      "[]",
      R"("a string")",
      R"({"path":"/a"} trailing)",
      R"({"path":"/a")",
      R"({"user_id":-1})",
      R"({"user_id":4294967296})",
      R"({"size":9223372036854775808})",
      R"({"size":1.5})",
      R"({"size":1e3})",
      R"({"size":"12"})",
      R"({"path":5})",
      R"({"path":["a"]})",
      R"({"path":{"a":1}})",
      R"({"mode":true})",
      "{\"path\":\"/a\xff\"}",  // invalid UTF-8
      "{\"path\":\"/a\x01\"}",  // a raw control character
      deep,
      deep_unknown,
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseCollectorLine(c).has_value()) << c.substr(0, 60);
  }
  // The limits of the fields themselves fit.
  auto f = ParseCollectorLine(
      R"({"user_id":4294967295,"size":-9223372036854775808,"access_time":9223372036854775807})");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->UserId, 4294967295u);
  EXPECT_EQ(f->Size, INT64_MIN);
  EXPECT_EQ(f->AccessTime, INT64_MAX);
}

TEST(ParseProcessList, RecordsNullListsAndMisfits) {
  auto list = ParseProcessList(
      R"j([{"pid":1,"uid":0,"ppid":0,"pgroup":1,"psid":1,"filename":"(init)","priority":20,)j"
      R"("state":"S","user_time":3,"kernel_time":9,"path":"","context":"u:r:init:s0",)"
      R"("previous_context":"u:r:kernel:s0","command_line":["/system/bin/init","second_stage"],)"
      R"j("env":null,"cwd":"/"},{"pid":2,"filename":"(kthreadd)","command_line":null,"env":[]}])j"
      "\n");
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->list.size(), 2u);
  std::string out;
  json::Writer w(out, 0);
  for (const auto& p : list->list) p.WriteJson(w);
  EXPECT_EQ(out,
            R"j({"pid":1,"uid":0,"ppid":0,"pgroup":1,"psid":1,"filename":"(init)","priority":20,)j"
            R"("state":"S","user_time":3,"kernel_time":9,"path":"","context":"u:r:init:s0",)"
            R"("previous_context":"u:r:kernel:s0","command_line":["/system/bin/init",)"
            R"("second_stage"],"env":null,"cwd":"/"})"
            R"j({"pid":2,"uid":0,"ppid":0,"pgroup":0,"psid":0,"filename":"(kthreadd)",)j"
            R"("priority":0,"state":"","user_time":0,"kernel_time":0,"path":"","context":"",)"
            R"("previous_context":"","command_line":null,"env":[],"cwd":""})");

  auto none = ParseProcessList("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->present);

  struct Case {
    std::string text, error;
  };
  const Case bad[] = {
      {R"([{"pid":1,"priority":-2}])",
       R"(failed to decode the process list: the value of "priority" does not fit its field)"},
      {R"([{"pid":1,"command_line":[1]}])",
       R"(failed to decode the process list: the value of "command_line" does not fit its field)"},
      {R"({"pid":1})", "failed to decode the process list: not a list of records"},
      {R"([1])", "failed to decode the process list: not a record"},
      {R"([{"pid":1})", "failed to decode the process list: invalid JSON at byte 11"},
      {R"([{"x":)" + std::string(5000, '['),
       "failed to decode the process list: nested too deeply"},
  };
  for (const auto& c : bad) {
    auto r = ParseProcessList(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The collector on the in-memory phone: the workstation's temporary folder
// is a scratch folder, so the test sees what Install leaves behind.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    phone_.Otherwise(A::Ok(""));
    adb_ = phone_.Handle();
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
  }
  bool TmpEmpty() { return std::filesystem::is_empty(tmp_.path()); }
  static std::string Exists(const std::string& p) { return "shell [ -f " + p + " ] || echo 1"; }

  FakeDevice phone_;
  ADB adb_;
  testing::ScratchDir tmp_;
  std::string old_tmpdir_;
};

TEST_F(CollectorTest, InstallPushesTheBuildForTheAbi) {
  struct Case {
    std::string abi, build;
  };
  for (const auto& c :
       {Case{"arm64-v8a", "collector_arm64"}, Case{"armeabi-v7a", "collector_arm"}}) {
    auto expected = assets::CollectorFile(c.build);
    ASSERT_TRUE(expected.has_value()) << c.build;
    FakeDevice phone;
    phone.Otherwise(A::Ok("")).On(Exists("'/data/local/tmp/collector'"), A::Ok("1"));
    std::string pushed;
    phone.on_run = [&](const std::vector<std::string>& argv) {
      if (argv[1] == "push") pushed = testing::ReadFile(argv[2]);
    };
    auto a = phone.Handle();
    auto c1 = GetCollector(a, "/data/local/tmp/", c.abi);
    ASSERT_TRUE(c1.has_value()) << c1.error().message();
    EXPECT_EQ((*c1)->ExePath, "/data/local/tmp/collector");
    EXPECT_EQ((*c1)->Architecture, c.abi);
    EXPECT_EQ(pushed, *expected) << c.build;
    ASSERT_EQ(phone.keys.size(), 3u);
    EXPECT_EQ(phone.keys[0], Exists("'/data/local/tmp/collector'"));
    EXPECT_THAT(phone.keys[1], ::testing::StartsWith("push " + tmp_.path() + "/collector_"));
    EXPECT_THAT(phone.keys[1], ::testing::EndsWith(" /data/local/tmp/collector"));
    EXPECT_EQ(phone.keys[2], "shell chmod +x '/data/local/tmp/collector'");
    EXPECT_TRUE(TmpEmpty());
  }
}

TEST_F(CollectorTest, UnsupportedAbiRemovesTheOldCopyFirst) {
  // The presence test answers "" (the file is there).
  auto c = GetCollector(adb_, "/data/local/tmp/", "x86_64");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "unsupported architecture for collector: x86_64");
  EXPECT_EQ(phone_.keys, (std::vector<std::string>{Exists("'/data/local/tmp/collector'"),
                                                   "shell rm '/data/local/tmp/collector'"}));
  // A failed removal is the error.
  FakeDevice phone;
  phone.Otherwise(A::Ok("")).On("shell rm '/data/local/tmp/collector'", A::Status(1));
  auto a = phone.Handle();
  EXPECT_EQ(GetCollector(a, "/data/local/tmp/", "arm64-v8a").error().message(), "exit status 1");
}

// Every change to the phone is on record: a collector left by an earlier
// run found and removed, the push with its digest and mode, the removal at
// the end; Installed says that this run installed it.
TEST_F(CollectorTest, ChangesToThePhoneAreOnRecord) {
  auto bytes = assets::CollectorFile("collector_arm64");
  ASSERT_TRUE(bytes.has_value());
  unsigned pushed_mode = 0;
  phone_.on_run = [&](const std::vector<std::string>& argv) {
    struct stat st {};
    if (argv[1] == "push" && ::stat(argv[2].c_str(), &st) == 0) pushed_mode = st.st_mode & 07777;
  };
  auto c = GetCollector(adb_, "/data/local/tmp/", "arm64-v8a");  // "": a leftover is there
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_TRUE((*c)->Installed);
  EXPECT_EQ(pushed_mode, 0755u);
  crypto::Sha256 digest;
  digest.Update(*bytes);
  EXPECT_EQ((*c)->sha256, digest.HexDigest());
  ASSERT_TRUE((*c)->Clean().has_value());
  phone_.On("shell rm '/data/local/tmp/collector'", A::Status(1));
  EXPECT_FALSE((*c)->Clean().has_value());

  const auto& changes = adb_.changes;
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].action, "remove");
  EXPECT_THAT(changes[0].note, HasSubstr("left by an earlier run"));
  EXPECT_EQ(changes[1].action, "push");
  EXPECT_EQ(changes[1].path, "/data/local/tmp/collector");
  EXPECT_EQ(changes[1].sha256, digest.HexDigest());
  EXPECT_EQ(changes[1].mode, "0755");
  EXPECT_EQ(changes[1].outcome, "ok");
  EXPECT_EQ(changes[2].action, "remove");
  EXPECT_EQ(changes[2].outcome, "ok");
  EXPECT_EQ(changes[3].outcome, "exit status 1 (it stays on the device)");
  for (const auto& change : changes) EXPECT_TRUE(change.time.ends_with("Z")) << change.time;
}

// Fails the commands whose key begins with `prefix`, after the fake phone
// has seen them.
struct FailingRunner : CommandRunner {
  FakeDevice& inner;
  std::string prefix;
  FailingRunner(FakeDevice& i, std::string p) : inner(i), prefix(std::move(p)) {}
  Status Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr e,
             const std::string& cwd) override {
    auto s = inner.Run(argv, out, e, cwd);
    if (inner.keys.back().starts_with(prefix)) return Fail("exit status 1");
    return s;
  }
};

TEST_F(CollectorTest, TemporaryFileGoneWhenPushOrChmodFails) {
  for (const std::string failing : {"push", "shell chmod"}) {
    FakeDevice phone;
    phone.Otherwise(A::Ok("1"));  // the presence test: absent
    bool seen = false;
    phone.on_run = [&](const std::vector<std::string>& argv) {
      if (argv[1] == "push") seen = std::filesystem::exists(argv[2]);
    };
    FailingRunner runner(phone, failing);
    auto a = phone.Handle();
    a.runner = &runner;
    auto c = GetCollector(a, "/data/local/tmp/", "arm64-v8a");
    ASSERT_FALSE(c.has_value()) << failing;
    EXPECT_EQ(c.error().message(), "exit status 1");
    EXPECT_TRUE(seen) << "the file existed while it was pushed";
    EXPECT_TRUE(TmpEmpty()) << failing;
  }
}

// The installation is the presence check: a listing runs the program at
// once, and only a run that fails as a missing program does (the shell's
// 127) tests for it and installs it again.
TEST_F(CollectorTest, FindReinstallsAVanishedProgramAndSkipsNonJsonLines) {
  const std::string exists = Exists("'/data/local/tmp/collector'");
  const std::string find = "shell '/data/local/tmp/collector' find '/sdcard/'";
  phone_.On(exists, A::Ok(""))
      .On(find, A::Ok(kRecord + "\nWARNING: linker: something\n" +
                      R"({"path":"/sdcard/b","size":1})" + "\n"));
  auto c = GetCollector(adb_, "/data/local/tmp/", "arm64-v8a");
  ASSERT_TRUE(c.has_value());
  phone_.keys.clear();
  EXPECT_THAT(Paths(*(*c)->Find("/sdcard/")), ElementsAre("/sdcard/a", "/sdcard/b"));
  EXPECT_EQ(phone_.keys, std::vector<std::string>{find}) << "no presence test before a call";

  phone_.keys.clear();
  phone_.Once(find, A::Status(127)).Once(exists, A::Ok("1")).Once(exists, A::Ok("1"));
  auto files = (*c)->Find("/sdcard/");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  EXPECT_THAT(Paths(*files), ElementsAre("/sdcard/a", "/sdcard/b"));
  ASSERT_EQ(phone_.keys.size(), 6u);
  EXPECT_EQ(phone_.keys[0], find);
  EXPECT_EQ(phone_.keys[1], exists);
  EXPECT_EQ(phone_.keys[2], exists);  // Install's own presence test
  EXPECT_THAT(phone_.keys[3], ::testing::StartsWith("push "));
  EXPECT_EQ(phone_.keys[5], find);

  // A program that is there but fails: its failure stands, nothing pushed.
  phone_.keys.clear();
  phone_.Once(find, A::Status(126));
  EXPECT_EQ((*c)->Find("/sdcard/").error().message(), "exit status 126");
  EXPECT_EQ(phone_.keys, (std::vector<std::string>{find, exists}));

  phone_.keys.clear();
  phone_.On("shell '/data/local/tmp/collector' find -H '/sdcard/'", A::Ok(kRecord));
  EXPECT_THAT(Paths(*(*c)->FindHash("/sdcard/")), ElementsAre("/sdcard/a"));
  EXPECT_EQ(phone_.keys,
            (std::vector<std::string>{"shell '/data/local/tmp/collector' find -H '/sdcard/'"}));
  EXPECT_TRUE((*c)->Clean().has_value());
  EXPECT_EQ(phone_.keys.back(), "shell rm '/data/local/tmp/collector'");
}

TEST_F(CollectorTest, ReinstallFailureIsTheListingsError) {
  Collector c{"/data/local/tmp/collector", false, &adb_, "x86"};
  phone_.On(Exists("'/data/local/tmp/collector'"), A::Ok("1"));
  phone_.On("shell '/data/local/tmp/collector' find '/'", A::Status(127));
  phone_.On("shell '/data/local/tmp/collector' ps", A::Status(127));
  EXPECT_EQ(c.Find("/").error().message(), "unsupported architecture for collector: x86");
  EXPECT_EQ(c.Processes().error().message(), "unsupported architecture for collector: x86");
  EXPECT_EQ(std::count_if(phone_.keys.begin(), phone_.keys.end(),
                          [](const std::string& k) {
                            return k.find("collector' find") != k.npos ||
                                   k.find("collector' ps") != k.npos;
                          }),
            2)
      << "each listing ran once";
}

TEST_F(CollectorTest, ProcessesDecodedOrTheErrorReturned) {
  auto c = GetCollector(adb_, "/data/local/tmp/", "arm64-v8a");
  ASSERT_TRUE(c.has_value());
  phone_.On("shell '/data/local/tmp/collector' ps",
            A::Ok(R"j([{"pid":7,"filename":"(kworker/0:1)","command_line":null}])j"
                  "\n"));
  auto list = (*c)->Processes();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->list.size(), 1u);
  EXPECT_EQ(list->list[0].Pid, 7u);
  EXPECT_FALSE(list->list[0].CommandLine.has_value());

  phone_.On("shell '/data/local/tmp/collector' ps", A::Ok(R"([{"pid":7,"priority":-100}])"));
  EXPECT_THAT((*c)->Processes().error().message(), HasSubstr("\"priority\" does not fit"));
  phone_.On("shell '/data/local/tmp/collector' ps", A::Status(1, "fatal"));
  EXPECT_EQ((*c)->Processes().error().message(), "exit status 1");
}

TEST_F(CollectorTest, TmpDirWithABlankIsOneWordEverywhere) {
  phone_.On(Exists("'/data/local/my tmp/collector'"), A::Ok(""));
  auto c = GetCollector(adb_, "/data/local/my tmp/", "arm64-v8a");
  ASSERT_TRUE(c.has_value());
  (void)(*c)->Find("/sdcard/");
  (void)(*c)->Processes();
  (void)(*c)->Clean();
  for (const auto& argv : phone_.calls) {
    if (argv[1] == "push") {
      EXPECT_EQ(argv[3], "/data/local/my tmp/collector");  // adb push takes it as it is
      continue;
    }
    bool quoted = false;
    for (const auto& w : argv) {
      EXPECT_NE(w, "/data/local/my");
      quoted = quoted || w == "'/data/local/my tmp/collector'";
    }
    EXPECT_TRUE(quoted) << ::testing::PrintToString(argv);
  }
}

}  // namespace
}  // namespace kestrel::adb
