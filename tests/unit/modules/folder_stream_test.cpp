// The files of a listed folder travel as one tar stream: against an
// in-memory phone whose tar answers with archives made here, the copies keep
// their bytes and times, a cut names exactly the files that did not arrive,
// and whatever the stream does not settle is copied alone as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "crypto/sha256.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy.h"
#include "support/fake_device.h"
#include "support/scratch.h"
#include "support/tar_builder.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using testing::ScratchDir;
using ::testing::StartsWith;
using A = FakeDevice;
using V = std::vector<std::string>;
using namespace testing::tar;

std::string Nul(std::initializer_list<std::string> names) {
  std::string out;
  for (const auto& n : names) out += n + '\0';
  return out;
}

std::string Sha256(std::string_view data) {
  crypto::Sha256 digest;
  digest.Update(data);
  return digest.HexDigest();
}

// A phone whose tar sends what `stream` makes of the device command line
// (a stream no honest tar writes) and whose complaints file holds
// `tar_errors`; without `stream`, the fake phone's own tar of its files.
class TarPhone : public FakeDevice {
 public:
  std::function<Answer(const std::string& line)> stream;
  std::string tar_errors;

  kestrel::Status Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                      const std::string& cwd) override {
    size_t at = argv.size() > 2 && argv[1] == "-s" ? 3 : 1;
    if (!stream) return FakeDevice::Run(argv, out, err, cwd);
    if (argv.size() == at + 2 && argv[at] == "exec-out" && argv[at + 1].starts_with("{ tar ")) {
      keys.push_back("tar");
      Answer a = stream(argv[at + 1]);
      if (out != nullptr && !a.output.empty()) {
        if (auto s = out->Write(a.output); !s) return s;
      }
      if (a.cut) return std::unexpected(adb::IncompleteError(a.output.size()));
      if (a.status != 0) return Failf("exit status {}", a.status);
      return {};
    }
    if (argv.size() == at + 2 && argv[at] == "shell" &&
        argv[at + 1].find(".kestrel-tar-") != std::string::npos) {
      keys.push_back("tar errors");
      if (out != nullptr) return out->Write(tar_errors);
      return {};
    }
    return FakeDevice::Run(argv, out, err, cwd);
  }
};

class FolderStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adb_ = phone_.Handle();
    acq_.Adb = &adb_;
    acq_.StoragePath = dir_.path();
    acq_.TmpDir = "/data/local/tmp/";
    acq_.store = acquisition::NewFolderStore(dir_.path());
    log::Get().SetConsole([&](std::string_view s) { console_ += s; }, false);
    log::SetLogLevel(log::Level::kDebug);
  }
  void TearDown() override {
    log::SetLogLevel(log::Level::kInfo);
    log::Get().SetConsole(nullptr, false);
  }
  Status RunTemp() {
    auto temp = NewTemp();
    if (auto s = temp->InitStorage(dir_.path()); !s) return s;
    return temp->Run(acq_, false);
  }
  // The temporary folder lists `names` (below /data/local/tmp/).
  void List(const V& names) {
    std::string listing = std::string("/data/local/tmp/") + '\0';
    for (const auto& n : names) listing += "/data/local/tmp/" + n + '\0';
    phone_.On("shell find '/data/local/tmp/' -print0 2> /dev/null", A::Ok(listing))
        .On("shell find '/data/local/tmp/' -type d -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/"})));
  }
  V NotCopied() const {
    V out;
    for (const auto& n : acq_.run.not_copied) out.push_back(n.path + ": " + n.reason);
    return out;
  }
  // The device files read alone, in order.
  V Alone() const {
    V out;
    for (const auto& k : phone_.keys) {
      if (k.starts_with("exec-out cat ")) out.push_back(k.substr(13));
    }
    return out;
  }
  // The tar command lines the phone was given.
  static V TarLines(const FakeDevice& phone) {
    V out;
    for (const auto& k : phone.keys) {
      if (k.starts_with("exec-out { tar ")) out.push_back(k.substr(9));
    }
    return out;
  }

  TarPhone phone_;
  adb::ADB adb_;
  acquisition::Acquisition acq_;
  ScratchDir dir_;
  std::string console_;
};

// One stream for the folder: the file that arrived keeps its bytes and its
// time; the one the device's tar could not read is named with tar's own
// reason; a link is read through alone, as before; a FIFO is never read.
TEST_F(FolderStreamTest, OneStreamSettlesTheFolder) {
  List({"a.txt", "deep/b.bin", "secret", "link", "pipe"});
  phone_.On("shell find '/data/local/tmp/' -type d -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/", "/data/local/tmp/deep"})));
  std::string bin(1300, '\0');
  for (size_t i = 0; i < bin.size(); ++i) bin[i] = static_cast<char>(i * 7);
  phone_.tar = true;
  phone_.File("/data/local/tmp/a.txt", "alpha\n", 1700000000)
      .File("/data/local/tmp/deep/b.bin", bin, 1600000123)
      .Unreadable("/data/local/tmp/secret")
      .Link("/data/local/tmp/link", "a.txt")
      .Fifo("/data/local/tmp/pipe")
      .Otherwise(A::Ok(""));
  ASSERT_TRUE(RunTemp());

  const V tar_lines = TarLines(phone_);
  ASSERT_EQ(tar_lines.size(), 1u);
  EXPECT_EQ(tar_lines[0].substr(0, tar_lines[0].find(" 2>")),
            "{ tar -c -f - --no-recursion -- '/data/local/tmp/a.txt' '/data/local/tmp/deep/b.bin' "
            "'/data/local/tmp/secret' '/data/local/tmp/link' '/data/local/tmp/pipe'");
  EXPECT_THAT(tar_lines[0], HasSubstr(" 2>'/data/local/tmp/.kestrel-tar-"));
  EXPECT_EQ(Alone(), V{"/data/local/tmp/link"});
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/a.txt"), "alpha\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/deep/b.bin"), bin);
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/link"), "alpha\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "tmp/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(::stat((dir_ / "tmp/deep/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000123);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/secret"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/pipe"));
  EXPECT_THAT(console_,
              HasSubstr("Failed to pull temp file /data/local/tmp/secret: Permission denied\n"));
  EXPECT_EQ(NotCopied(), (V{"/data/local/tmp/secret: Permission denied",
                            "/data/local/tmp/pipe: not a regular file on the device: a FIFO"}));
  // Every copy is in the ledger with the digest of its bytes.
  for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"tmp/deep/b.bin", bin},
                                    {"tmp/a.txt", "alpha\n"},
                                    {"tmp/link", "alpha\n"}}) {
    const auto* entry = acq_.store->ledger().Find(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->bytes, bytes.size()) << name;
    EXPECT_EQ(entry->sha256, Sha256(bytes)) << name;
  }
  EXPECT_TRUE(phone_.keys.end() == std::find(phone_.keys.begin(), phone_.keys.end(),
                                             "exec-out cat /data/local/tmp/pipe"))
      << "a FIFO is never read";
}

// Names from the phone reach its tar as one word each, whatever they hold
// (quotes, blanks, line feeds, a leading dash), and their files arrive.
TEST_F(FolderStreamTest, EveryNameReachesTheDevicesTarAsOneWord) {
  const V names = {"it's", "two words", "line\nfeed", "-rf", "$(reboot)", "back\\slash"};
  List(names);
  phone_.tar = true;
  for (const auto& n : names) phone_.File("/data/local/tmp/" + n, "content of " + n);
  phone_.Otherwise(A::Ok(""));
  ASSERT_TRUE(RunTemp());
  EXPECT_EQ(TarLines(phone_).size(), 1u);
  EXPECT_TRUE(Alone().empty()) << "every file came in the stream";
  EXPECT_TRUE(NotCopied().empty()) << ::testing::PrintToString(NotCopied());
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/it's"), "content of it's");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/two words"), "content of two words");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/line%0Afeed"), "content of line\nfeed");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/-rf"), "content of -rf");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/$(reboot)"), "content of $(reboot)");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/back%5Cslash"), "content of back\\slash");
}

// A link that drops in the middle of the stream: the files before the cut
// are whole, the one it was cut in keeps what arrived and says so, and the
// ones after it are named as not copied with the cut; none is asked for
// again over the dead link.
TEST_F(FolderStreamTest, ACutNamesExactlyTheFilesThatDidNotArrive) {
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "folder");
    FakeDevice phone;
    phone.tar = true;
    adb_ = phone.Handle();
    testing::MemoryStore* mem = nullptr;
    if (archive) {
      auto store = std::make_unique<testing::MemoryStore>();
      mem = store.get();
      acq_.store = std::move(store);
    }
    acq_.run.not_copied.clear();
    console_.clear();
    std::string listing = std::string("/data/local/tmp/") + '\0';
    for (const char* n : {"1", "2", "3", "4"})
      listing += std::string("/data/local/tmp/") + n + '\0';
    phone.On("shell find '/data/local/tmp/' -print0 2> /dev/null", A::Ok(listing))
        .On("shell find '/data/local/tmp/' -type d -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/"})))
        .Otherwise(A::Ok(""));
    phone.File("/data/local/tmp/1", "one")
        .File("/data/local/tmp/2", std::string(2000, '2'))
        .File("/data/local/tmp/3", "three")
        .File("/data/local/tmp/4", "four")
        .CutAfter("/data/local/tmp/2", 700);
    ASSERT_TRUE(RunTemp());
    auto stored = [&](const std::string& name) {
      return mem ? mem->outputs[name] : testing::ReadFile(dir_ / name);
    };
    EXPECT_EQ(stored("tmp/1"), "one");
    EXPECT_EQ(stored("tmp/2"), std::string(700, '2'));
    if (mem) {
      EXPECT_FALSE(mem->outputs.contains("tmp/3"));
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/3"));
      const auto* first = acq_.store->ledger().Find("tmp/1");
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->sha256, Sha256("one"));
    }
    V noted = NotCopied();
    ASSERT_EQ(noted.size(), 3u);
    EXPECT_THAT(noted[0], StartsWith("/data/local/tmp/2: incomplete, 700 bytes kept: output "
                                     "incomplete"));
    EXPECT_THAT(noted[1], StartsWith("/data/local/tmp/3: output incomplete"));
    EXPECT_THAT(noted[2], StartsWith("/data/local/tmp/4: output incomplete"));
    std::string verb = archive ? "stream" : "pull";
    EXPECT_THAT(console_, HasSubstr("Failed to " + verb +
                                    " temp file /data/local/tmp/3: output "
                                    "incomplete"));
    for (const auto& k : phone.keys) EXPECT_FALSE(k.starts_with("exec-out cat")) << k;
  }
}

// What the stream does not settle is copied alone: a member that was not
// asked for ends the reading (nothing is made for it), a damaged header
// too; a device without tar (or whose tar refuses the options) sends
// nothing, which is said at DEBUG once per batch.
TEST_F(FolderStreamTest, WhatTheStreamDoesNotSettleIsCopiedAlone) {
  struct Case {
    std::string what;
    A::Answer answer;
    std::string said;  // part of the console
    V alone;
  };
  const std::vector<Case> cases = {
      {"a member not asked for",
       A::Ok(Member("data/local/tmp/a", "A") + Member("../../etc/passwd", "root") +
             Member("data/local/tmp/b", "B") + End()),
       "the device's tar sent ../../etc/passwd, which was not asked for",
       {"/data/local/tmp/b"}},
      {"an absolute member",
       A::Ok(Member("data/local/tmp/a", "A") + Member("/data/local/tmp/b", "B") + End()),
       "the device's tar sent /data/local/tmp/b, which was not asked for",
       {"/data/local/tmp/b"}},
      {"a damaged header",
       A::Ok(Member("data/local/tmp/a", "A") + Header({.name = "x", .break_checksum = true})),
       "wrong checksum",
       {"/data/local/tmp/b"}},
      {"no tar",
       A::Status(127),
       "DEBUG: The device's tar did not stream the files (exit status 127: "
       "/system/bin/sh: tar: not found); copying them one by one",
       {"/data/local/tmp/a", "/data/local/tmp/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarPhone phone;
    adb_ = phone.Handle();
    ScratchDir dir;
    acq_.store = acquisition::NewFolderStore(dir.path());
    console_.clear();
    phone
        .On("shell find '/data/local/tmp/' -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/", "/data/local/tmp/a", "/data/local/tmp/b"})))
        .On("shell find '/data/local/tmp/' -type d -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/"})))
        .On("exec-out cat /data/local/tmp/a", A::Ok("A"))
        .On("exec-out cat /data/local/tmp/b", A::Ok("B"))
        .Otherwise(A::Ok(""));
    phone.stream = [&](const std::string&) { return c.answer; };
    phone.tar_errors = c.what == "no tar" ? "/system/bin/sh: tar: not found\n" : "";
    auto temp = NewTemp();
    ASSERT_TRUE(temp->InitStorage(dir.path()));
    ASSERT_TRUE(temp->Run(acq_, false));
    V alone;
    for (const auto& k : phone.keys) {
      if (k.starts_with("exec-out cat ")) alone.push_back(k.substr(13));
    }
    EXPECT_EQ(alone, c.alone);
    EXPECT_THAT(console_, HasSubstr(c.said));
    EXPECT_EQ(testing::ReadFile(dir / "tmp/a"), "A");
    EXPECT_EQ(testing::ReadFile(dir / "tmp/b"), "B");
    EXPECT_TRUE(acq_.run.not_copied.empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "etc")) << "nothing made for an unasked member";
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp/etc"));
  }
}

// Many files: command lines stay below 16 KiB, every file is asked for
// exactly once, and each batch's files come from its own stream.
TEST_F(FolderStreamTest, LongListsAreSplitIntoBatches) {
  V names;
  for (int i = 0; i < 300; ++i) names.push_back(fmt::format("{:0>100}", i));
  List(names);
  phone_.tar = true;
  for (const auto& n : names) phone_.File("/data/local/tmp/" + n, n);
  phone_.Otherwise(A::Ok(""));
  ASSERT_TRUE(RunTemp());
  const V tar_lines = TarLines(phone_);
  EXPECT_GE(tar_lines.size(), 2u);
  size_t asked = 0;
  for (const auto& line : tar_lines) {
    EXPECT_LT(line.size(), 17u * 1024);
    asked += static_cast<size_t>(std::count(line.begin(), line.end(), '\'')) / 2 - 1;
  }
  EXPECT_EQ(asked, names.size());
  EXPECT_TRUE(Alone().empty());
  for (const auto& n : names) EXPECT_EQ(testing::ReadFile(dir_ / ("tmp/" + n)), n);
}

}  // namespace
}  // namespace kestrel::modules
