// The files of a listed folder travel as one tar stream: against an
// in-memory phone whose tar answers with archives made here, the copies keep
// their bytes and times, a cut names exactly the files that did not arrive,
// and whatever the stream does not settle is copied alone as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <functional>

#include "console/progress.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "module_fixture.h"
#include "modules/all.h"
#include "modules/device_listing.h"
#include "modules/folder_walk.h"
#include "support/fake_device.h"
#include "support/scratch.h"
#include "support/tar_builder.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using ::testing::Not;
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

// The listing that gives each path with its kind and modification time.
std::string Printf(const std::string& folder) {
  return "shell find " + adb::shellQuote(folder) + " -printf '%M %T@ %p\\0%l\\0' 2> /dev/null";
}
// One record of that listing: a link's target follows it, empty for the rest.
std::string Rec(const std::string& mode, const std::string& time, const std::string& path,
                const std::string& target = "") {
  return mode + " " + time + " " + path + '\0' + target + '\0';
}

int64_t MTimeNanos(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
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
      calls.push_back(argv);
      keys.push_back("exec-out " + argv[at + 1]);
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

class FolderStreamTest : public ModuleFixture<TarPhone> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    acq_.TmpDir = "/data/local/tmp/";
    CaptureConsole();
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
  // The commands that begin with `lead`.
  static V Keys(const FakeDevice& phone, std::string_view lead) {
    V out;
    for (const auto& k : phone.keys) {
      if (k.starts_with(lead)) out.push_back(k);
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
};

// One stream for the folder: the file that arrived keeps its bytes and its
// time; the one the device's tar could not read is named with tar's own
// reason; a link is recorded with its target and never read; a FIFO is
// never read.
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

  // The device's tar walks the folder itself: one command, whatever it holds.
  const V tar_lines = TarLines(phone_);
  ASSERT_EQ(tar_lines.size(), 1u);
  EXPECT_EQ(tar_lines[0].substr(0, tar_lines[0].find(" 2>")),
            "{ tar -c -f - -- '/data/local/tmp/'");
  EXPECT_THAT(tar_lines[0], HasSubstr(" 2>'/data/local/tmp/.kestrel-tar-"));
  EXPECT_EQ(Alone(), V{});
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/a.txt"), "alpha\n");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/deep/b.bin"), bin);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/link"));
  ASSERT_EQ(acq_.run.links.size(), 1u);
  EXPECT_EQ(acq_.run.links[0].module, "temp");
  EXPECT_EQ(acq_.run.links[0].device_path, "/data/local/tmp/link");
  EXPECT_EQ(acq_.run.links[0].target, "a.txt");
  EXPECT_THAT(console_, HasSubstr("Not reading /data/local/tmp/link: it is a symbolic link to "
                                  "a.txt (recorded in run.json)"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "tmp/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  ASSERT_EQ(::stat((dir_ / "tmp/deep/b.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000123);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/secret"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/pipe"));
  EXPECT_THAT(console_,
              HasSubstr("Failed to pull temp file /data/local/tmp/secret: Permission denied\n"));
  EXPECT_TRUE(phone_.written().empty()) << "the complaints were read and removed";
  EXPECT_EQ(NotCopied(), (V{"/data/local/tmp/secret: Permission denied",
                            "/data/local/tmp/pipe: not a regular file on the device: a FIFO"}));
  // Every copy is in the ledger with the digest of its bytes.
  for (const auto& [name, bytes] :
       {std::pair<std::string, std::string>{"tmp/deep/b.bin", bin}, {"tmp/a.txt", "alpha\n"}}) {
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
// (quotes, blanks, line feeds, a leading dash), and their files arrive: in
// the walk of their folder, and in a batch of names from a tar that cannot
// walk one (after its one failed walk).
TEST_F(FolderStreamTest, EveryNameReachesTheDevicesTarAsOneWord) {
  for (bool walks : {true, false}) {
    SCOPED_TRACE(walks ? "walk" : "batch");
    const V names = {"it's", "two words", "line\nfeed", "-rf", "$(reboot)", "back\\slash"};
    FakeDevice phone;
    adb_ = phone.Handle();
    acq_.store = acquisition::NewFolderStore(dir_.path());
    std::string listing = std::string("/data/local/tmp/") + '\0';
    for (const auto& n : names) listing += "/data/local/tmp/" + n + '\0';
    phone.On("shell find '/data/local/tmp/' -print0 2> /dev/null", A::Ok(listing))
        .On("shell find '/data/local/tmp/' -type d -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/"})));
    phone.tar = true;
    phone.tar_walks = walks;
    for (const auto& n : names) phone.File("/data/local/tmp/" + n, "content of " + n);
    phone.Otherwise(A::Ok(""));
    ASSERT_TRUE(RunTemp());
    const V lines = TarLines(phone);
    ASSERT_EQ(lines.size(), walks ? 1u : 2u);
    if (!walks) {
      EXPECT_THAT(lines[1],
                  StartsWith("{ tar -c -f - --no-recursion -- '/data/local/tmp/it'\\''s' "
                             "'/data/local/tmp/two words' '/data/local/tmp/line\nfeed' "));
    }
    V alone;
    for (const auto& k : phone.keys) {
      if (k.starts_with("exec-out cat ")) alone.push_back(k.substr(13));
    }
    EXPECT_TRUE(alone.empty()) << "every file came in the stream";
    // A tar that sent everything removed its complaints file itself: no
    // second command reads it (only those of the walk that failed are), and
    // nothing is left on the phone.
    EXPECT_EQ(Keys(phone, "shell cat ").size(), walks ? 0u : 1u);
    EXPECT_TRUE(phone.written().empty());
    EXPECT_TRUE(Alone().empty()) << "every file came in the stream";
    // A tar that sent everything removed its complaints file itself: no
    // second command reads it, and nothing is left on the phone.
    for (const auto& k : phone_.keys) EXPECT_FALSE(k.starts_with("shell cat ")) << k;
    EXPECT_TRUE(phone_.written().empty());
    EXPECT_TRUE(NotCopied().empty()) << ::testing::PrintToString(NotCopied());
    EXPECT_EQ(testing::ReadFile(dir_ / "tmp/it's"), "content of it's");
    EXPECT_EQ(testing::ReadFile(dir_ / "tmp/two words"), "content of two words");
    EXPECT_EQ(testing::ReadFile(dir_ / "tmp/line%0Afeed"), "content of line\nfeed");
    EXPECT_EQ(testing::ReadFile(dir_ / "tmp/-rf"), "content of -rf");
    EXPECT_EQ(testing::ReadFile(dir_ / "tmp/$(reboot)"), "content of $(reboot)");
    EXPECT_EQ(testing::ReadFile(dir_ / "tmp/back%5Cslash"), "content of back\\slash");
    std::filesystem::remove_all(dir_ / "tmp");
  }
}

// A link that drops in the middle of the stream: the files before the cut
// are whole, the one it was cut in keeps what arrived and says so; the ones
// after it are copied one by one while the device still answers, and named
// as not copied with the cut when it does not (none is then asked for
// again). The module is incomplete either way, in both stores.
TEST_F(FolderStreamTest, ACutStreamLeavesTheRestToCopiesOneByOne) {
  for (bool archive : {false, true}) {
    for (bool answers : {true, false}) {
      SCOPED_TRACE(std::string(archive ? "archive" : "folder") +
                   (answers ? ", device answers" : ", device gone"));
      FakeDevice phone;
      phone.tar = true;
      phone.dies_on_cut = !answers;
      adb_ = phone.Handle();
      ScratchDir dir;
      testing::MemoryStore* mem = nullptr;
      if (archive) {
        auto store = std::make_unique<testing::MemoryStore>();
        mem = store.get();
        acq_.store = std::move(store);
      } else {
        acq_.store = acquisition::NewFolderStore(dir.path());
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
      auto temp = NewTemp();
      ASSERT_TRUE(temp->InitStorage(dir.path()));
      auto ran = temp->Run(acq_, false);
      ASSERT_FALSE(ran.has_value());
      EXPECT_TRUE(adb::IsIncomplete(ran.error())) << ran.error().message();
      EXPECT_THAT(ran.error().message(),
                  StartsWith(answers ? "1 of 4 copies failed or were cut; the first: "
                                       "/data/local/tmp/2: incomplete, 700 bytes kept"
                                     : "3 of 4 copies failed or were cut; the first: "
                                       "/data/local/tmp/2: incomplete, 700 bytes kept"));
      auto stored = [&](const std::string& name) {
        return mem ? mem->outputs[name] : testing::ReadFile(dir / name);
      };
      auto exists = [&](const std::string& name) {
        return mem ? mem->outputs.contains(name) : std::filesystem::exists(dir / name);
      };
      EXPECT_EQ(stored("tmp/1"), "one");
      EXPECT_EQ(stored("tmp/2"), std::string(700, '2'));
      V alone;
      for (const auto& k : phone.keys) {
        if (k.starts_with("exec-out cat ")) alone.push_back(k.substr(13));
      }
      V noted = NotCopied();
      if (answers) {
        EXPECT_EQ(stored("tmp/3"), "three");
        EXPECT_EQ(stored("tmp/4"), "four");
        EXPECT_EQ(alone, (V{"/data/local/tmp/3", "/data/local/tmp/4"}));
        ASSERT_EQ(noted.size(), 1u);
      } else {
        EXPECT_FALSE(exists("tmp/3"));
        EXPECT_TRUE(alone.empty()) << "nothing asked for over the dead link";
        ASSERT_EQ(noted.size(), 3u);
        EXPECT_THAT(noted[1], StartsWith("/data/local/tmp/3: not sent before the stream was "
                                         "cut, and the device no longer answers: output "
                                         "incomplete"));
        EXPECT_THAT(noted[2], StartsWith("/data/local/tmp/4: not sent before the stream"));
        std::string verb = archive ? "stream" : "pull";
        EXPECT_THAT(console_, HasSubstr("Failed to " + verb + " temp file /data/local/tmp/3: "));
      }
      EXPECT_THAT(noted[0], StartsWith("/data/local/tmp/2: incomplete, 700 bytes kept: output "
                                       "incomplete"));
      if (!mem) {
        const auto* first = acq_.store->ledger().Find("tmp/1");
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->sha256, Sha256("one"));
      }
    }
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
       "DEBUG: The device has no tar (exit status 127: /system/bin/sh: tar: not found); its "
       "files are copied one by one for the rest of the run",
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

// A tar stream ends at its end blocks: the zeros that fill its last record
// may follow, anything else ends the command there (said at DEBUG) and is
// not read; the files of the archive stand as they arrived.
TEST_F(FolderStreamTest, NothingIsReadAfterTheArchiveEnds) {
  struct Case {
    std::string what;
    std::string after;  // what the device sends after the end blocks
    bool said;
  };
  const std::vector<Case> cases = {
      {"the fill of tar's last record", std::string(8192, '\0'), false},
      {"data after the end", "more data that never ends", true},
      {"too much fill", std::string(20 * 512 + 1, '\0'), true},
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
        .Otherwise(A::Ok(""));
    size_t sent = 0;
    phone.stream = [&](const std::string&) {
      std::string archive =
          Member("data/local/tmp/a", "A") + Member("data/local/tmp/b", "B") + End() + c.after;
      sent = archive.size();
      return A::Ok(archive);
    };
    auto temp = NewTemp();
    ASSERT_TRUE(temp->InitStorage(dir.path()));
    ASSERT_TRUE(temp->Run(acq_, false));
    EXPECT_EQ(testing::ReadFile(dir / "tmp/a"), "A");
    EXPECT_EQ(testing::ReadFile(dir / "tmp/b"), "B");
    for (const auto& k : phone.keys) EXPECT_FALSE(k.starts_with("exec-out cat ")) << k;
    EXPECT_TRUE(acq_.run.not_copied.empty());
    if (c.said) {
      EXPECT_THAT(console_, HasSubstr("bytes after the end of its archive; the command was ended "
                                      "there (a protocol fault)"));
    } else {
      EXPECT_THAT(console_, Not(HasSubstr("after the end of its archive")));
    }
    EXPECT_GT(sent, 0u);
  }
}

// The walk is held against the listing. A listed file it did not send is
// named with what tar said of a folder above it, or else with what the
// device says became of it, asked once for all of them: gone since the
// listing, unreadable, or there after all (then read alone). A file it sent
// that the listing did not name appeared since: kept, and said.
TEST_F(FolderStreamTest, TheWalkIsHeldAgainstTheListing) {
  List({"kept", "gone", "locked/x", "late", "odd"});
  phone_.File("/data/local/tmp/late", "late bytes").Unreadable("/data/local/tmp/odd");
  phone_.Otherwise(A::Ok(""));
  phone_.stream = [](const std::string& line) {
    EXPECT_THAT(line, StartsWith("{ tar -c -f - -- '/data/local/tmp/' 2>"));
    return A::Status(1, Header({.name = "data/local/tmp/", .type = '5'}) +
                            Member("data/local/tmp/kept", "K", 1650000000) +
                            Member("data/local/tmp/new.txt", "N", 1650000001) + End());
  };
  phone_.tar_errors = "tar: can't open '/data/local/tmp/locked': Permission denied\n";
  ASSERT_TRUE(RunTemp());

  EXPECT_EQ(TarLines(phone_).size(), 1u);
  EXPECT_EQ(Keys(phone_, "shell for f in ").size(), 1u) << "one question for every unseen file";
  EXPECT_EQ(Alone(), V{"/data/local/tmp/late"});
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/kept"), "K");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/late"), "late bytes");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/new.txt"), "N");
  EXPECT_EQ(MTimeNanos(dir_ / "tmp/new.txt"), 1650000001000000000LL);
  EXPECT_THAT(console_, HasSubstr("/data/local/tmp/new.txt appeared on the device after its "
                                  "folder was listed; temp copies it"));
  EXPECT_EQ(NotCopied(),
            (V{"/data/local/tmp/gone: No such file or directory: gone from the device since its "
               "folder was listed",
               "/data/local/tmp/locked/x: Permission denied (the folder /data/local/tmp/locked)",
               "/data/local/tmp/odd: Permission denied"}));
  const auto* entry = acq_.store->ledger().Find("tmp/new.txt");
  ASSERT_NE(entry, nullptr) << "an appeared file is in the ledger like any copy";
  EXPECT_EQ(entry->sha256, Sha256("N"));
}

// kestrel's own files and the listed paths that are not copied (a link, a
// folder) are passed over in the walk, and a member outside the walked
// folder still ends the reading.
TEST_F(FolderStreamTest, TheWalkPassesOverWhatIsNotCopied) {
  auto collector = std::make_shared<adb::Collector>();
  collector->ExePath = "/data/local/tmp/collector";
  acq_.Collector = collector;
  phone_
      .On(Printf("/data/local/tmp/"),
          A::Ok(Rec("drwxrwx--x", "1", "/data/local/tmp/") +
                Rec("-rwxr-xr-x", "1", "/data/local/tmp/collector") +
                Rec("lrwxrwxrwx", "1", "/data/local/tmp/link", "/dev/zero") +
                Rec("-rw-r--r--", "1", "/data/local/tmp/a") +
                Rec("-rw-r--r--", "1", "/data/local/tmp/b")))
      .On("exec-out cat /data/local/tmp/b", A::Ok("B"))
      .Otherwise(A::Ok(""));
  phone_.stream = [](const std::string& line) {
    // The complaints file of this very command lies in the folder, too.
    std::string own = line.substr(line.find("/data/local/tmp/.kestrel-tar-"));
    own = own.substr(0, own.find('\''));
    return A::Ok(Member("data/local/tmp/collector", "ELF") +
                 Header({.name = "data/local/tmp/link", .type = '2', .link = "/dev/zero"}) +
                 Member(own.substr(1), "") + Member("data/local/tmp/a", "A") +
                 Member("data/other/x", "X") + Member("data/local/tmp/b", "B") + End());
  };
  ASSERT_TRUE(RunTemp());
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/a"), "A");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/b"), "B");
  EXPECT_EQ(Alone(), V{"/data/local/tmp/b"}) << "read alone after the stream ended";
  EXPECT_THAT(console_, HasSubstr("the device's tar sent data/other/x, which was not asked for"));
  V made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_ / "tmp")) {
    made.push_back(std::filesystem::relative(e.path(), dir_.path()).string());
  }
  std::sort(made.begin(), made.end());
  EXPECT_EQ(made, (V{"tmp/a", "tmp/b"}));
  EXPECT_THAT(console_, Not(HasSubstr("appeared on the device")));
}

// While a folder's files arrive, the status line names the file being
// copied, escaped: the name is the phone's text.
TEST_F(FolderStreamTest, TheStatusLineNamesTheFileBeingCopied) {
  phone_.tar = true;
  phone_.File("/data/local/tmp/a.txt", std::string(3000, 'a'))
      .File("/data/local/tmp/\x1b]0;x\x07", "b")
      .Otherwise(A::Ok(""));
  DeviceListing listing;
  listing.paths = {"/data/local/tmp/", "/data/local/tmp/a.txt", "/data/local/tmp/\x1b]0;x\x07"};
  StringWriter screen;
  auto now = std::chrono::steady_clock::time_point();
  // Every reading of the clock is a second later: each change is drawn.
  console::Progress progress("Copying", &screen, [&] { return now += std::chrono::seconds(1); });
  auto copies = CopyDeviceFolders(
      acq_, {{"/data/local/tmp/", &listing, nullptr}},
      {{"/data/local/tmp/a.txt", "tmp/a.txt"}, {"/data/local/tmp/\x1b]0;x\x07", "tmp/b"}},
      &progress);
  ASSERT_EQ(copies.results.size(), 2u);
  EXPECT_TRUE(copies.results[0] && copies.results[1]);
  const std::string& shown = screen.str();
  EXPECT_THAT(shown, HasSubstr("\r\x1b[KCopying: "));
  EXPECT_THAT(shown, HasSubstr(" received, "));
  EXPECT_THAT(shown, HasSubstr(", /data/local/tmp/a.txt"));
  EXPECT_THAT(shown, HasSubstr("/tmp/\\x1b]0;x\\a\""));
  EXPECT_THAT(shown, Not(HasSubstr("\x1b]0;"))) << "no control sequence of the phone's";
}

// Folders are made by the copies of their files; one is made as it stands
// only when it is empty on the device, so copies that all failed leave no
// empty folder behind.
TEST_F(FolderStreamTest, OnlyFoldersEmptyOnTheDeviceAreMadeAsTheyStand) {
  List({"full", "full/x", "empty"});
  phone_.On("shell find '/data/local/tmp/' -type d -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/", "/data/local/tmp/full", "/data/local/tmp/empty"})));
  phone_.tar = true;
  phone_.Unreadable("/data/local/tmp/full/x").Otherwise(A::Ok(""));
  ASSERT_TRUE(RunTemp());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "tmp/empty"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/full"));
  EXPECT_EQ(NotCopied(), V{"/data/local/tmp/full/x: Permission denied"});
}

// kestrel's own files in the phone's temporary folder (the collector of the
// run, a complaints file of a tar stream) are not the phone's evidence: not
// copied, and named in run.json as kestrel's.
TEST_F(FolderStreamTest, KestrelsOwnFilesAreNotStored) {
  auto collector = std::make_shared<adb::Collector>();
  collector->ExePath = "/data/local/tmp/collector";
  acq_.Collector = collector;
  List({"collector", ".kestrel-tar-1234.txt", "notes.txt", ".kestrel-tar-x/y.txt"});
  phone_.tar = true;
  phone_.File("/data/local/tmp/collector", "ELF")
      .File("/data/local/tmp/.kestrel-tar-1234.txt", "tar: complaint")
      .File("/data/local/tmp/notes.txt", "notes")
      .File("/data/local/tmp/.kestrel-tar-x/y.txt", "the phone's")
      .Otherwise(A::Ok(""));
  ASSERT_TRUE(RunTemp());
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/notes.txt"), "notes");
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/.kestrel-tar-x/y.txt"), "the phone's");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/collector"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/.kestrel-tar-1234.txt"));
  V own;
  for (const auto& f : acq_.run.kestrel_files) own.push_back(f.module + " " + f.device_path);
  EXPECT_EQ(own,
            (V{"temp /data/local/tmp/collector", "temp /data/local/tmp/.kestrel-tar-1234.txt"}));
  EXPECT_TRUE(acq_.run.not_copied.empty());
}

// Many files from a tar that cannot walk a folder: command lines stay within
// the batch size, every file is asked for exactly once, and each batch's
// files come from its own stream.
TEST_F(FolderStreamTest, LongListsAreSplitIntoBatches) {
  V names;
  const size_t count = adb::kMaxBatchWords / 100 + 100;  // more than one batch holds
  for (size_t i = 0; i < count; ++i) names.push_back(fmt::format("{:0>100}", i));
  List(names);
  phone_.tar = true;
  phone_.tar_walks = false;
  for (const auto& n : names) phone_.File("/data/local/tmp/" + n, n);
  phone_.Otherwise(A::Ok(""));
  ASSERT_TRUE(RunTemp());
  V tar_lines = TarLines(phone_);
  ASSERT_FALSE(tar_lines.empty());
  EXPECT_EQ(tar_lines[0].substr(0, tar_lines[0].find(" 2>")), "{ tar -c -f - -- '/data/local/tmp/'")
      << "the walk that failed";
  tar_lines.erase(tar_lines.begin());
  EXPECT_GE(tar_lines.size(), 2u);
  size_t asked = 0;
  for (const auto& line : tar_lines) {
    EXPECT_LT(line.size(), adb::kMaxBatchWords + 1024);
    const std::string paths = line.substr(0, line.find(" 2>"));
    asked += static_cast<size_t>(std::count(paths.begin(), paths.end(), '\'')) / 2;
  }
  EXPECT_EQ(asked, names.size());
  EXPECT_TRUE(Alone().empty());
  for (const auto& n : names) EXPECT_EQ(testing::ReadFile(dir_ / ("tmp/" + n)), n);
}

// A time from the phone is taken only as plain digits, an optional fraction
// of digits, within year 9999; anything else is no time.
TEST(DeviceTime, OnlyPlainDigitsInRange) {
  struct Case {
    std::string text;
    std::optional<std::pair<int64_t, uint32_t>> want;
  };
  const std::vector<Case> cases = {
      {"0", std::pair<int64_t, uint32_t>{0, 0}},
      {"1600000000", std::pair<int64_t, uint32_t>{1600000000, 0}},
      {"1600000000.5", std::pair<int64_t, uint32_t>{1600000000, 500000000}},
      {"1600000000.250000000", std::pair<int64_t, uint32_t>{1600000000, 250000000}},
      // Ten fraction digits, as GNU find prints them: nanoseconds kept.
      {"1600000000.1234567899", std::pair<int64_t, uint32_t>{1600000000, 123456789}},
      {"253402300799", std::pair<int64_t, uint32_t>{253402300799, 0}},
      {"253402300800", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"5.", std::nullopt},
      {".5", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1.5e9", std::nullopt},
      {"0x10", std::nullopt},
      {"1600000000.12a", std::nullopt},
      {"1600000000.1.2", std::nullopt},
      {"16000\n00000", std::nullopt},
      {"1600000000." + std::string(40, '1'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDeviceTime(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->seconds, c.want->first);
    EXPECT_EQ(got->nanoseconds, c.want->second);
  }
}

// A phone without tar: each file is read alone and keeps the modification
// time that the listing gave in the same command, which also told the
// folders apart (no second listing). A time is taken for a regular file only
// (a link's own time is not its target's), and only when it parses; the
// files without one are said at DEBUG.
TEST_F(FolderStreamTest, FilesReadAloneKeepTheListedTime) {
  const int64_t start = static_cast<int64_t>(std::time(nullptr)) - 5;
  const std::string listing =
      Rec("drwxrwx--x", "1700000000.5", "/data/local/tmp/") +
      Rec("-rw-r--r--", "1600000000.250000000", "/data/local/tmp/a.txt") +
      Rec("drwxr-xr-x", "1700000001.0", "/data/local/tmp/sub") +
      Rec("-rw-------", "1500000000", "/data/local/tmp/sub/b c\nd") +
      Rec("-rw-r--r--", "99999999999999999999", "/data/local/tmp/far") +
      Rec("-rw-r--r--", "1.5e9", "/data/local/tmp/e") +
      Rec("lrwxrwxrwx", "1400000000.0", "/data/local/tmp/link", "/dev/zero");
  phone_.On(Printf("/data/local/tmp/"), A::Ok(listing)).Otherwise(A::Ok("data"));
  phone_.stream = [](const std::string&) { return A::Status(127); };
  phone_.tar_errors = "/system/bin/sh: tar: not found\n";
  ASSERT_TRUE(RunTemp());

  for (const auto& k : phone_.keys) {
    EXPECT_THAT(k, Not(HasSubstr("-print0"))) << "one listing command";
  }
  // The link is recorded, never read (it could lead to a device).
  EXPECT_EQ(Alone(), (V{"/data/local/tmp/a.txt", "/data/local/tmp/sub/b c\nd",
                        "/data/local/tmp/far", "/data/local/tmp/e"}));
  ASSERT_EQ(acq_.run.links.size(), 1u);
  EXPECT_EQ(acq_.run.links[0].target, "/dev/zero");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tmp/link"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "tmp/sub"));
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/sub/b c%0Ad"), "data");
  EXPECT_EQ(MTimeNanos(dir_ / "tmp/a.txt"), 1600000000250000000LL);
  EXPECT_EQ(MTimeNanos(dir_ / "tmp/sub/b c%0Ad"), 1500000000000000000LL);
  for (const char* untimed : {"tmp/far", "tmp/e"}) {
    EXPECT_GE(MTimeNanos(dir_ / untimed), start * 1000000000LL) << untimed;
  }
  EXPECT_THAT(console_, HasSubstr("DEBUG: The listing of /data/local/tmp/ gave no usable "
                                  "modification time for 2 files, such as /data/local/tmp/far: "
                                  "\"99999999999999999999\"\n"));
  EXPECT_TRUE(acq_.run.not_copied.empty());
}

// What the listing learns of the device's find, once per run: a find that
// refuses -printf is listed the old way from then on (said once at DEBUG),
// records it cannot vouch for are not read as paths, and a folder that is
// missing says nothing about the find.
TEST_F(FolderStreamTest, TheListingLearnsWhatTheDevicesFindCanDo) {
  struct Case {
    std::string what;
    A::Answer printf_answer;
    bool printf_again;  // the second folder is listed with -printf again
    std::string said;   // part of the console
  };
  const std::vector<Case> cases = {
      {"printf refused", A::Status(1), false,
       "DEBUG: The device's find cannot print modification times (-printf); files read one by "
       "one keep the time of their copy\n"},
      {"records that are no records", A::Ok(Nul({"%M %T@ /data/anr/", "%M %T@ /data/anr/x"})),
       false,
       "DEBUG: The device's find cannot print modification times (-printf); files read one by "
       "one keep the time of their copy\n"},
      {"a missing folder", A::Status(1), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDevice phone;
    adb::ADB adb = phone.Handle();
    console_.clear();
    phone.On(Printf("/data/anr/"), c.printf_answer)
        .On("shell find '/data/anr/' -type d -print0 2> /dev/null", A::Ok(Nul({"/data/anr/"})))
        .On("shell find '/data/log/' -type d -print0 2> /dev/null", A::Ok(Nul({"/data/log/"})))
        .On(Printf("/data/log/"),
            A::Ok(Rec("drwxr-xr-x", "1", "/data/log/") + Rec("-rw-r--r--", "2", "/data/log/y")));
    if (c.what != "a missing folder") {
      phone
          .On("shell find '/data/anr/' -print0 2> /dev/null",
              A::Ok(Nul({"/data/anr/", "/data/anr/x"})))
          .On("shell find '/data/log/' -print0 2> /dev/null",
              A::Ok(Nul({"/data/log/", "/data/log/y"})));
    }
    auto anr = ListForCopy(adb, "/data/anr/");
    auto log = ListForCopy(adb, "/data/log/");
    if (c.what == "a missing folder") {
      EXPECT_TRUE(anr.paths.empty());
    } else {
      EXPECT_EQ(anr.paths, (V{"/data/anr/", "/data/anr/x"}));
      EXPECT_TRUE(anr.times.empty());
    }
    EXPECT_EQ(log.paths, (V{"/data/log/", "/data/log/y"}));
    EXPECT_EQ(log.folders, std::set<std::string>{"/data/log/"});
    EXPECT_EQ(log.times.contains("/data/log/y"), c.printf_again);
    size_t printfs = 0;
    for (const auto& k : phone.keys) printfs += k.find("-printf") != std::string::npos;
    EXPECT_EQ(printfs, c.printf_again ? 2u : 1u) << ::testing::PrintToString(phone.keys);
    if (!c.said.empty()) {
      EXPECT_THAT(console_, HasSubstr(c.said));
    } else {
      EXPECT_THAT(console_, Not(HasSubstr("-printf")));
    }
  }
}

// Lines that are not records (before a record, or after the last one) are
// skipped alone: they cost neither a record nor the find's capability.
TEST_F(FolderStreamTest, LinesThatAreNotRecordsCostNothing) {
  CaptureConsole();
  FakeDevice phone;
  adb::ADB adb = phone.Handle();
  phone.On(Printf("/data/local/tmp/"),
           A::Ok(Rec("drwxr-xr-x", "1", "/data/local/tmp/") + "stray\n" +
                 Rec("-rw-r--r--", "1600000000", "/data/local/tmp/a/b") + "one\ntwo\n"));
  auto listed = ListForCopy(adb, "/data/local/tmp/");
  EXPECT_EQ(listed.paths, (V{"/data/local/tmp/", "/data/local/tmp/a/b"}));
  EXPECT_TRUE(listed.times.contains("/data/local/tmp/a/b"));
  EXPECT_EQ(adb.tools.find_printf, std::optional<bool>(true));
  const std::string said =
      "DEBUG: Skipped 3 lines of the listing of /data/local/tmp/ that are not records";
  ASSERT_THAT(console_, HasSubstr(said));
  EXPECT_EQ(console_.find(said), console_.rfind(said)) << "said more than once:\n" << console_;
  EXPECT_THAT(console_, Not(HasSubstr("cannot print")));
}

// A listing cut before its first record teaches nothing of the device's
// find: a later folder on a find without -printf is still listed.
TEST_F(FolderStreamTest, AListingCutBeforeItsFirstRecordTeachesNothing) {
  FakeDevice phone;
  adb::ADB adb = phone.Handle();
  phone.On(Printf("/data/anr/"), A::Cut(""))
      .On(Printf("/data/log/"), A::Status(1))
      .On("shell find '/data/log/' -print0 2> /dev/null", A::Ok(Nul({"/data/log/", "/data/log/y"})))
      .On("shell find '/data/log/' -type d -print0 2> /dev/null", A::Ok(Nul({"/data/log/"})));
  auto anr = ListForCopy(adb, "/data/anr/");
  EXPECT_TRUE(anr.paths.empty());
  ASSERT_FALSE(anr.status);
  EXPECT_TRUE(adb::IsIncomplete(anr.status.error()));
  auto log = ListForCopy(adb, "/data/log/");
  EXPECT_EQ(log.paths, (V{"/data/log/", "/data/log/y"}));
}

// A phone without tar pays one failed tar for the whole run: once a failure
// shows that tar is absent (status 126 or 127, or the shell's "not found"),
// later folders go straight to the copies one by one. A tar that is there
// but failed otherwise is asked again.
TEST_F(FolderStreamTest, AMissingTarIsAskedForOncePerRun) {
  struct Case {
    std::string what;
    A::Answer answer;
    std::string errors;
    size_t tars;  // tar commands over two runs of the module
  };
  const std::vector<Case> cases = {
      {"status 127", A::Status(127), "/system/bin/sh: tar: not found\n", 1},
      {"status 126", A::Status(126), "/system/bin/sh: tar: can't execute: Permission denied\n", 1},
      {"the shell's words", A::Status(1), "/system/bin/sh: tar: inaccessible or not found\n", 1},
      {"a tar that refuses the options", A::Status(1),
       "tar: unrecognized option '--no-recursion'\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TarPhone phone;
    adb_ = phone.Handle();
    console_.clear();
    phone
        .On(Printf("/data/local/tmp/"), A::Ok(Rec("drwxrwx--x", "1", "/data/local/tmp/") +
                                              Rec("-rw-r--r--", "1600000000", "/data/local/tmp/a") +
                                              Rec("-rw-r--r--", "1600000001", "/data/local/tmp/b")))
        .On("exec-out cat /data/local/tmp/a", A::Ok("A"))
        .On("exec-out cat /data/local/tmp/b", A::Ok("B"))
        .Otherwise(A::Ok(""));
    phone.stream = [&](const std::string&) { return c.answer; };
    phone.tar_errors = c.errors;
    for (int run = 0; run < 2; ++run) {
      ScratchDir dir;
      acq_.store = acquisition::NewFolderStore(dir.path());
      auto temp = NewTemp();
      ASSERT_TRUE(temp->InitStorage(dir.path()));
      ASSERT_TRUE(temp->Run(acq_, false));
      EXPECT_EQ(testing::ReadFile(dir / "tmp/a"), "A");
      EXPECT_EQ(testing::ReadFile(dir / "tmp/b"), "B");
      EXPECT_EQ(MTimeNanos(dir / "tmp/b"), 1600000001000000000LL);
    }
    // A tar that refuses is asked for one walk in the run, then a batch per
    // module.
    EXPECT_EQ(TarLines(phone).size(), c.tars);
    EXPECT_TRUE(acq_.run.not_copied.empty());
    if (c.tars == 1) {
      EXPECT_THAT(console_, HasSubstr("DEBUG: The device has no tar (exit status "));
      EXPECT_THAT(console_,
                  HasSubstr("); its files are copied one by one for the rest of the run\n"));
      EXPECT_THAT(console_,
                  HasSubstr("DEBUG: The device has no tar: copying 2 files one by one\n"));
    } else {
      EXPECT_THAT(console_, Not(HasSubstr("The device has no tar")));
      EXPECT_THAT(console_, HasSubstr("DEBUG: The device's tar did not stream the files"));
      EXPECT_THAT(console_, HasSubstr("DEBUG: The device's tar did not stream whole folders (exit "
                                      "status 1: tar: unrecognized option"));
    }
  }
}

}  // namespace
}  // namespace kestrel::modules
