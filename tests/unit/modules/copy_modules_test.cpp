// The modules that copy folders of the phone: Logs, Temp and Intrusion
// Logging, against an in-memory phone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "log/logger.h"
#include "module_fixture.h"
#include "modules/all.h"
#include "modules/intrusion_logs.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;
using A = FakeDevice;
using V = std::vector<std::string>;

// NUL-terminated names, as find -print0 prints them.
std::string Nul(std::initializer_list<std::string> names) {
  std::string out;
  for (const auto& n : names) out += n + '\0';
  return out;
}

// The question the modules ask the device when its cat failed.
std::string Why(const std::string& path) {
  std::string q = adb::shellQuote(path);
  return "shell if [ -d " + q + " ]; then echo 'Is a directory'; elif [ ! -e " + q +
         " ]; then echo 'No such file or directory'; elif [ ! -r " + q +
         " ]; then echo 'Permission denied'; fi";
}

class CopyTest : public ModuleFixture<> {
 protected:
  void SetUp() override {
    ModuleFixture::SetUp();
    acq_.TmpDir = "/data/local/tmp/";
    CaptureConsole();
  }

  // Results into memory, as into the encrypted archive.
  testing::MemoryStore& UseArchive() {
    auto store = std::make_unique<testing::MemoryStore>();
    auto& ref = *store;
    acq_.store = std::move(store);
    return ref;
  }

  Status RunModule(Module& m) {
    if (auto s = m.InitStorage(dir_.path()); !s) return s;
    return m.Run(acq_, false);
  }
  // The device files the module read, in order.
  V Copies() const {
    V out;
    for (const auto& k : phone_.keys) {
      if (k.starts_with("exec-out cat ")) out.push_back(k.substr(13));
    }
    return out;
  }
  // Everything below the acquisition folder, folders with a trailing slash.
  V Tree() const {
    V out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      out.push_back(e.path().string().substr(dir_.path().size() + 1) +
                    (e.is_directory() ? "/" : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The files noted as not copied, as "path: reason".
  V NotCopied() const {
    V out;
    for (const auto& n : acq_.run.not_copied) out.push_back(n.path + ": " + n.reason);
    return out;
  }
};

// The fixed files and a listed folder; the kernel's message stream is never
// read (it blocks and consumes), dmesg is taken instead; a file that was not
// copied leaves no output and no folder made for it, and is noted with the
// device's reason.
TEST_F(CopyTest, LogsCopiesWhatIsThereAndNotesTheRest) {
  phone_
      .On("shell find '/data/anr/' -print0 2> /dev/null",
          A::Ok(Nul({"/data/anr/", "/data/anr/traces.txt"})))
      .On("shell find '/data/anr/' -type d -print0 2> /dev/null", A::Ok(Nul({"/data/anr/"})))
      .On("shell find '/sdcard/log/' -print0 2> /dev/null", A::Status(1))
      .On("shell find '/sdcard/log/' 2> /dev/null", A::Ok("find: '/sdcard/log/': No such file\n"))
      .On("shell dmesg", A::Ok("<6>[0.0] Booting\n"))
      .On("exec-out cat /data/system/uiderrors.txt", A::Ok("uid errors\n"))
      .On("exec-out cat /data/anr/traces.txt", A::Ok("traces\n"))
      .Unreadable("/sys/fs/pstore/console-ramoops")
      .Otherwise(A::Ok(""));
  auto logs = NewLogs();
  ASSERT_TRUE(RunModule(*logs).has_value());
  // /proc/last_kmsg is not there: not read at all.
  EXPECT_EQ(Copies(), (V{"/sys/fs/pstore/console-ramoops", "/data/system/uiderrors.txt",
                         "/data/anr/traces.txt"}));
  EXPECT_EQ(Tree(), (V{"logs/", "logs/data/", "logs/data/anr/", "logs/data/anr/traces.txt",
                       "logs/data/system/", "logs/data/system/uiderrors.txt", "logs/dmesg.txt"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "logs/dmesg.txt"), "<6>[0.0] Booting\n");
  EXPECT_THAT(console_,
              HasSubstr("DEBUG: Files in /data/anr/: [/data/anr/ /data/anr/traces.txt]\n"));
  EXPECT_THAT(console_,
              HasSubstr("Failed to pull log file /proc/last_kmsg: No such file or directory\n"));
  EXPECT_THAT(console_, HasSubstr("DEBUG: Not reading /proc/kmsg: reading it would consume"));
  // A refusal is said at DEBUG, not as an error.
  EXPECT_THAT(console_, Not(HasSubstr("Failed to pull log file /sys/fs/pstore")));
  const V noted = NotCopied();
  ASSERT_EQ(noted.size(), 3u);
  EXPECT_THAT(noted[0], ::testing::StartsWith("/proc/kmsg: reading it would consume"));
  EXPECT_EQ(noted[1], "/proc/last_kmsg: No such file or directory");
  EXPECT_EQ(noted[2], "/sys/fs/pstore/console-ramoops: Permission denied");
}

// The same outcomes in the archive: no entry for a file that was not
// copied; a cut copy keeps what arrived and is said; an empty file is an
// empty entry.
TEST_F(CopyTest, ArchiveEntriesOnlyForWhatArrived) {
  auto& archive = UseArchive();
  phone_
      .On("shell find '/data/log/' -print0 2> /dev/null",
          A::Ok(Nul({"/data/log/", "/data/log/empty", "/data/log/cut"})))
      .On("shell find '/data/log/' -type d -print0 2> /dev/null", A::Ok(Nul({"/data/log/"})))
      .On("exec-out cat /data/system/uiderrors.txt", A::Ok("e\n"))
      .Unreadable("/sys/fs/pstore/console-ramoops")
      .On("exec-out cat /data/log/cut", A::Cut("12345"))
      .Otherwise(A::Ok(""));
  auto logs = NewLogs();
  // The cut copy makes the module incomplete; the device's refusals do not
  // count against it.
  auto ran = RunModule(*logs);
  ASSERT_FALSE(ran.has_value());
  EXPECT_TRUE(adb::IsIncomplete(ran.error()));
  EXPECT_THAT(ran.error().message(),
              ::testing::StartsWith("1 of 3 copies failed or were cut; the first: /data/log/cut: "
                                    "incomplete, 5 bytes kept: "));
  EXPECT_EQ(archive.order,
            (V{"logs/data/system/uiderrors.txt", "logs/data/log/empty", "logs/data/log/cut"}));
  EXPECT_EQ(archive.outputs["logs/data/log/empty"], "");
  EXPECT_EQ(archive.outputs["logs/data/log/cut"], "12345");
  EXPECT_THAT(console_,
              HasSubstr("Failed to stream log file /proc/last_kmsg: No such file or directory\n"));
  EXPECT_THAT(console_, HasSubstr("Failed to stream log file /data/log/cut: "));
  EXPECT_THAT(NotCopied(), ::testing::Contains(
                               ::testing::StartsWith("/data/log/cut: incomplete, 5 bytes kept: ")));
  EXPECT_EQ(Tree(), V{}) << "nothing on the workstation";
}

// The listing of /data/anr/ holding traces.txt, as find prints its records.
FakeDevice& ListAnr(FakeDevice& phone) {
  return phone.On("shell find '/data/anr/' -printf '%M %T@ %p\\0%l\\0' 2> /dev/null",
                  A::Ok(Nul({"drwxrwxr-x 1600000000 /data/anr/", "",
                             "-rw-r--r-- 1600000000 /data/anr/traces.txt", ""})));
}

// The device commands of the Logs module whose keys start with `prefix`.
V Keys(const FakeDevice& phone, const std::string& prefix) {
  V out;
  for (const auto& k : phone.keys) {
    if (k.starts_with(prefix)) out.push_back(k);
  }
  return out;
}

// The fixed files cost no device command of their own: uiderrors.txt
// travels in the walk of the listed folders; of the kernel's and
// pstore's files (read with cat, their size on the phone says 0) only those
// that the device says exist are read; a missing one is said and noted as
// before, without a copy or a question of why.
TEST_F(CopyTest, FixedLogFilesNeedNoCommandsOfTheirOwn) {
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "folder");
    FakeDevice phone;
    phone.tar = true;
    ListAnr(phone)
        .File("/data/system/uiderrors.txt", "uid errors\n")
        .File("/data/anr/traces.txt", "traces\n")
        .File("/sys/fs/pstore/console-ramoops", "ramoops\n")
        .On("shell dmesg", A::Ok("<6>[0.0] Booting\n"))
        .Otherwise(A::Status(1));
    adb_ = phone.Handle();
    console_.clear();
    acq_.run.not_copied.clear();
    testing::MemoryStore* mem = archive ? &UseArchive() : nullptr;
    auto logs = NewLogs();
    ASSERT_TRUE(RunModule(*logs).has_value());
    auto stored = [&](const std::string& name) {
      return mem ? mem->outputs[name] : testing::ReadFile(dir_ / name);
    };
    EXPECT_EQ(stored("logs/data/system/uiderrors.txt"), "uid errors\n");
    EXPECT_EQ(stored("logs/data/anr/traces.txt"), "traces\n");
    EXPECT_EQ(stored("logs/sys/fs/pstore/console-ramoops"), "ramoops\n");
    EXPECT_EQ(stored("logs/dmesg.txt"), "<6>[0.0] Booting\n");

    const V streams = Keys(phone, "exec-out ");
    ASSERT_EQ(streams.size(), 2u) << ::testing::PrintToString(phone.keys);
    EXPECT_EQ(streams[0], "exec-out cat /sys/fs/pstore/console-ramoops");
    // The listed folder is walked whole; uiderrors.txt, outside it, is
    // named beside it.
    EXPECT_THAT(streams[1],
                HasSubstr("{ tar -c -f - -- '/data/anr/' '/data/system/uiderrors.txt' 2>"));
    EXPECT_EQ(Keys(phone, "shell if [ -d "), V{}) << "no question of why";
    // Three listings, dmesg, which kernel files exist, the stream (whose
    // tar sent everything, so its complaints are not read), and the one
    // kernel file that is there.
    EXPECT_EQ(phone.keys.size(), 7u) << ::testing::PrintToString(phone.keys);

    const std::string said = archive ? "Failed to stream log file" : "Failed to pull log file";
    EXPECT_THAT(console_, HasSubstr(said + " /proc/last_kmsg: No such file or directory\n"));
    const V noted = NotCopied();
    ASSERT_EQ(noted.size(), 2u);
    EXPECT_THAT(noted[0], ::testing::StartsWith("/proc/kmsg: "));
    EXPECT_EQ(noted[1], "/proc/last_kmsg: No such file or directory");
  }
}

// uiderrors.txt in the stream keeps its messages: missing, an ERROR line
// with the device's reason; unreadable, a DEBUG line; both noted. The same
// when the phone has no tar and it is read alone.
TEST_F(CopyTest, UidErrorsInTheStreamKeepItsMessages) {
  const std::string uid = "/data/system/uiderrors.txt";
  for (bool tar : {true, false}) {
    for (bool unreadable : {false, true}) {
      SCOPED_TRACE(std::string(tar ? "tar" : "no tar") +
                   (unreadable ? ", unreadable" : ", missing"));
      FakeDevice phone;
      phone.tar = tar;
      ListAnr(phone).File("/data/anr/traces.txt", "traces\n").Otherwise(A::Status(1));
      if (unreadable) {
        phone.Unreadable(uid);
      } else {
        phone.On(Why(uid), A::Ok("No such file or directory\n"));
      }
      adb_ = phone.Handle();
      console_.clear();
      acq_.run.not_copied.clear();
      ScratchDir dir;
      acq_.store = acquisition::NewFolderStore(dir.path());
      auto logs = NewLogs();
      ASSERT_TRUE(logs->InitStorage(dir.path()));
      ASSERT_TRUE(logs->Run(acq_, false));
      EXPECT_EQ(testing::ReadFile(dir / "logs/data/anr/traces.txt"), "traces\n");
      EXPECT_FALSE(std::filesystem::exists(dir / "logs/data/system"));
      if (unreadable) {
        EXPECT_THAT(console_, HasSubstr("DEBUG: Log file " + uid + " not copied: "));
        EXPECT_THAT(console_, Not(HasSubstr("Failed to pull log file " + uid)));
        EXPECT_THAT(NotCopied(), ::testing::Contains(uid + ": Permission denied"));
      } else {
        EXPECT_THAT(console_,
                    HasSubstr("Failed to pull log file " + uid + ": No such file or directory\n"));
        EXPECT_THAT(NotCopied(), ::testing::Contains(uid + ": No such file or directory"));
      }
    }
  }
}

// An answer to the question of which kernel files exist that is not one
// word per file (a cut, a shell that did not run it): each is read with cat
// as before, and the device asked why when that fails.
TEST_F(CopyTest, AnUnusableAnswerReadsEachKernelFile) {
  std::string question;
  {
    FakeDevice phone;
    adb_ = phone.Otherwise(A::Ok("")).Handle();
    auto logs = NewLogs();
    ASSERT_TRUE(RunModule(*logs).has_value());
    V asked = Keys(phone, "shell if [ -e ");
    ASSERT_EQ(asked.size(), 1u);
    question = asked[0];
  }
  const A::Answer answers[] = {A::Cut("present\n"), A::Ok("present"), A::Ok("present\nperhaps\n"),
                               A::Status(2)};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.output);
    FakeDevice phone;
    phone.tar = true;
    phone.File("/sys/fs/pstore/console-ramoops", "ramoops\n")
        .On(question, answer)
        .On(Why("/proc/last_kmsg"), A::Ok("No such file or directory\n"))
        .Otherwise(A::Status(1));
    adb_ = phone.Handle();
    console_.clear();
    ScratchDir dir;
    acq_.store = acquisition::NewFolderStore(dir.path());
    auto logs = NewLogs();
    ASSERT_TRUE(logs->InitStorage(dir.path()));
    ASSERT_TRUE(logs->Run(acq_, false));
    EXPECT_EQ(Keys(phone, "exec-out cat "),
              (V{"exec-out cat /proc/last_kmsg", "exec-out cat /sys/fs/pstore/console-ramoops"}));
    EXPECT_EQ(testing::ReadFile(dir / "logs/sys/fs/pstore/console-ramoops"), "ramoops\n");
    EXPECT_THAT(console_,
                HasSubstr("Failed to pull log file /proc/last_kmsg: No such file or directory\n"));
    EXPECT_THAT(console_, HasSubstr("DEBUG: Could not tell which kernel log files exist"));
  }
}

// A hostile phone's listing decides the names; none leads out of the
// module's folder, in either module.
TEST_F(CopyTest, ListedPathsNeverLeaveTheirFolder) {
  struct Case {
    std::string listing;  // what find prints
    std::string message;
  };
  const Case temp_cases[] = {
      {Nul({"/data/local/tmp/", "/data/local/tmp/../../../etc/passwd"}),
       "Skipping temp file with path traversal: /data/local/tmp/../../../etc/passwd"},
      {Nul({"/data/local/tmp/", "/etc/hosts"}),
       "Skipping temp file with path traversal: /etc/hosts"},
  };
  for (const auto& c : temp_cases) {
    FakeDevice phone;
    phone.On("shell find '/data/local/tmp/' -print0 2> /dev/null", A::Ok(c.listing))
        .On("exec-out cat /etc/hosts", A::Ok("hosts"))
        .Otherwise(A::Ok(""));
    adb_ = phone.Handle();
    console_.clear();
    auto temp = NewTemp();
    ASSERT_TRUE(RunModule(*temp).has_value());
    EXPECT_THAT(console_, HasSubstr(c.message)) << c.listing;
  }
  EXPECT_EQ(Tree(), V{"tmp/"});
  const Case log_cases[] = {
      {Nul({"/data/anr/", "/data/anr/../../../../x"}),
       "Skipping log file with path traversal: /data/anr/../../../../x"},
      {Nul({"/data/anr/", "/data/anr//../../../sdcard/it's.txt"}),
       "Skipping log file with path traversal: /data/anr//../../../sdcard/it's.txt"},
      {Nul({"/data/anr/", "/data/anr//../../../../../../sdcard/it's.txt"}),
       "Skipping log file with path traversal: /data/anr//../../../../../../sdcard/it's.txt"},
      {Nul({"/data/anr/", "/etc/x"}), "Skipping log file with path traversal: /etc/x"},
  };
  for (const auto& c : log_cases) {
    FakeDevice phone;
    phone.On("shell find '/data/anr/' -print0 2> /dev/null", A::Ok(c.listing))
        .Otherwise(A::Ok("data"));
    adb_ = phone.Handle();
    console_.clear();
    auto logs = NewLogs();
    ASSERT_TRUE(RunModule(*logs).has_value());
    EXPECT_THAT(console_, HasSubstr(c.message)) << c.listing;
    for (const auto& f : Tree()) EXPECT_TRUE(f.starts_with("logs/") || f == "tmp/") << f;
    // And the path is named in run.json as not copied.
    const std::string path = c.message.substr(c.message.find(": ") + 2);
    EXPECT_THAT(NotCopied(), ::testing::Contains(::testing::StartsWith(path + ": "))) << path;
  }
  // The same from find's records, into the archive: said, noted, not stored.
  {
    FakeDevice phone;
    const std::string climbing = "/data/anr//../../../sdcard/it's.txt";
    phone
        .On("shell find '/data/anr/' -printf '%M %T@ %p\\0%l\\0' 2> /dev/null",
            A::Ok(Nul({"drwxr-xr-x 1 /data/anr/", "", "-rw-r--r-- 1 " + climbing, ""})))
        .Otherwise(A::Ok("data"));
    adb_ = phone.Handle();
    console_.clear();
    acq_.run.not_copied.clear();
    auto& archive = UseArchive();
    auto logs = NewLogs();
    ASSERT_TRUE(RunModule(*logs).has_value());
    EXPECT_THAT(console_, HasSubstr("Skipping log file with path traversal: " + climbing));
    EXPECT_THAT(NotCopied(), ::testing::Contains(::testing::StartsWith(climbing + ": ")));
    for (const auto& name : archive.order) EXPECT_TRUE(name.starts_with("logs/")) << name;
    acq_.store = acquisition::NewFolderStore(dir_.path());
  }
  FakeDevice phone;
  const std::string il = "/sdcard/Download/Intrusion Logging/";
  phone.On("shell settings get secure advanced_protection_mode", A::Ok("0"))
      .On("shell find '" + il + "' -print0 2> /dev/null",
          A::Ok(Nul({il, il + "../../../x", il + "ok.txt"})))
      .Otherwise(A::Ok("data"));
  adb_ = phone.Handle();
  IL module;
  module.choose = [](const std::string&, const V&) -> Result<std::string> { return "Yes"; };
  ASSERT_TRUE(RunModule(module).has_value());
  EXPECT_THAT(console_, HasSubstr("Skipping IL file with path traversal: "
                                  "/sdcard/Download/Intrusion Logging/../../../x"));
  EXPECT_EQ(testing::ReadFile(dir_ / "intrusion_logs/ok.txt"), "data");
  EXPECT_THAT(console_, HasSubstr("Downloaded 1 Instrusion Logging files from the phone."));
}

// Names that no output name may hold are copied under a reversible local
// name (percent-encoded), in both stores; a line feed inside a name is read
// whole from the NUL-separated listing.
TEST_F(CopyTest, HostileNamesAreCopiedUnderEncodedNames) {
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "folder");
    FakeDevice phone;
    phone
        .On("shell find '/data/local/tmp/' -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/", "/data/local/tmp/lines\ntwo", "/data/local/tmp/a\\b",
                       "/data/local/tmp/50%"})))
        .On("exec-out cat /data/local/tmp/lines\ntwo", A::Ok("LF"))
        .On("exec-out cat /data/local/tmp/a\\b", A::Ok("BS"))
        .On("exec-out cat /data/local/tmp/50%", A::Ok("PC"))
        .Otherwise(A::Ok(""));
    adb_ = phone.Handle();
    testing::MemoryStore* mem = archive ? &UseArchive() : nullptr;
    auto temp = NewTemp();
    ASSERT_TRUE(RunModule(*temp).has_value());
    auto stored = [&](const std::string& name) {
      return mem ? mem->outputs[name] : testing::ReadFile(dir_ / name);
    };
    EXPECT_EQ(stored("tmp/lines%0Atwo"), "LF");
    EXPECT_EQ(stored("tmp/a%5Cb"), "BS");
    EXPECT_EQ(stored("tmp/50%25"), "PC");
    EXPECT_TRUE(acq_.run.not_copied.empty());
    // Each stored name that differs from its device path is in run.json
    // with the path it came from.
    V renamed;
    for (const auto& r : acq_.run.renamed) {
      renamed.push_back(r.module + " " + r.device_path + " -> " + r.stored_name);
    }
    EXPECT_EQ(renamed, (V{"temp /data/local/tmp/lines\ntwo -> tmp/lines%0Atwo",
                          "temp /data/local/tmp/a\\b -> tmp/a%5Cb",
                          "temp /data/local/tmp/50% -> tmp/50%25"}));
    acq_.run.renamed.clear();
  }
}

// A find without -print0 is read line by line.
TEST_F(CopyTest, TempFolderOtherThanTheDefault) {
  acq_.TmpDir = "/data/user/0/tmp dir/";
  phone_.On("shell find '/data/user/0/tmp dir/' -print0 2> /dev/null", A::Status(1))
      .On("shell find '/data/user/0/tmp dir/' 2> /dev/null",
          A::Ok("/data/user/0/tmp dir/\n/data/user/0/tmp dir/a\n/data/user/0/tmp dir/a/b c\n"))
      .On("shell find '/data/user/0/tmp dir/' -type d -print0 2> /dev/null", A::Status(1))
      .On("shell find '/data/user/0/tmp dir/' -type d 2> /dev/null",
          A::Ok("/data/user/0/tmp dir/\n/data/user/0/tmp dir/a\n"))
      .On("exec-out cat /data/user/0/tmp dir/a/b c", A::Ok("bc"))
      .Otherwise(A::Ok(""));
  auto temp = NewTemp();
  ASSERT_TRUE(RunModule(*temp).has_value());
  // The folder is made, not copied: its file follows on its own.
  EXPECT_EQ(Copies(), (V{"/data/user/0/tmp dir/a/b c"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "tmp/a/b c"), "bc");
}

// On a phone whose find prints no records, links are found with a listing of
// their own and their targets read with readlink: recorded, never read.
TEST_F(CopyTest, LinksFoundWithoutRecordsAreNotReadThrough) {
  phone_
      .On("shell find '/data/local/tmp/' -print0 2> /dev/null",
          A::Ok(Nul({"/data/local/tmp/", "/data/local/tmp/zero", "/data/local/tmp/a"})))
      .On("shell find '/data/local/tmp/' -type d -print0 2> /dev/null",
          A::Ok(Nul({"/data/local/tmp/"})))
      .On("shell find '/data/local/tmp/' -type l -print0 2> /dev/null",
          A::Ok(Nul({"/data/local/tmp/zero"})))
      .On("shell readlink '/data/local/tmp/zero'", A::Ok("/dev/zero\n"))
      .On("exec-out cat /data/local/tmp/a", A::Ok("a"))
      .Otherwise(A::Ok(""));
  auto temp = NewTemp();
  ASSERT_TRUE(RunModule(*temp).has_value());
  EXPECT_EQ(Copies(), V{"/data/local/tmp/a"});
  ASSERT_EQ(acq_.run.links.size(), 1u);
  EXPECT_EQ(acq_.run.links[0].device_path, "/data/local/tmp/zero");
  EXPECT_EQ(acq_.run.links[0].target, "/dev/zero");
  EXPECT_EQ(Tree(), (V{"tmp/", "tmp/a"}));
}

// A link among the log files is recorded with its target and never read, in
// either store: no copy of what it points to, no command that reads it.
TEST_F(CopyTest, ALogLinkIsRecordedNotRead) {
  for (bool archive : {false, true}) {
    SCOPED_TRACE(archive ? "archive" : "folder");
    FakeDevice phone;
    phone.tar = true;
    phone
        .On("shell find '/data/log/' -printf '%M %T@ %p\\0%l\\0' 2> /dev/null",
            A::Ok(Nul({"drwxr-xr-x 1 /data/log/", "", "lrwxrwxrwx 1 /data/log/link-out",
                       "../../etc/passwd", "-rw-r--r-- 1 /data/log/real.log", ""})))
        .Otherwise(A::Ok(""));
    phone.File("/data/log/real.log", "real").Link("/data/log/link-out", "../../etc/passwd");
    phone.File("/etc/passwd", "root:x:0:0");
    adb_ = phone.Handle();
    acq_.run.links.clear();
    testing::MemoryStore* mem = archive ? &UseArchive() : nullptr;
    auto logs = NewLogs();
    ASSERT_TRUE(RunModule(*logs).has_value());
    for (const auto& k : phone.keys) EXPECT_THAT(k, Not(HasSubstr("link-out"))) << k;
    ASSERT_EQ(acq_.run.links.size(), 1u);
    EXPECT_EQ(acq_.run.links[0].module, "logs");
    EXPECT_EQ(acq_.run.links[0].device_path, "/data/log/link-out");
    EXPECT_EQ(acq_.run.links[0].target, "../../etc/passwd");
    if (mem) {
      EXPECT_FALSE(mem->outputs.contains("logs/data/log/link-out"));
      EXPECT_EQ(mem->outputs["logs/data/log/real.log"], "real");
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir_ / "logs/data/log/link-out"));
      EXPECT_EQ(testing::ReadFile(dir_ / "logs/data/log/real.log"), "real");
    }
  }
}

// A temporary folder that is not one (an empty TMPDIR gives "/") is never
// copied whole: the usual one is copied instead, with a warning.
TEST_F(CopyTest, TempFolderThatIsNotOneFallsBack) {
  for (const std::string tmp : {"/", "/data/", "/proc/self/", "/data/local/tmp/../../"}) {
    FakeDevice phone;
    phone
        .On("shell find '/data/local/tmp/' -print0 2> /dev/null",
            A::Ok(Nul({"/data/local/tmp/", "/data/local/tmp/x"})))
        .On("exec-out cat /data/local/tmp/x", A::Ok("x"))
        .Otherwise(A::Ok(""));
    adb_ = phone.Handle();
    acq_.TmpDir = tmp;
    console_.clear();
    auto temp = NewTemp();
    ASSERT_TRUE(RunModule(*temp).has_value());
    EXPECT_THAT(console_, HasSubstr("WARNING: the device's temporary folder \"" + tmp +
                                    "\" is not below a known writable place; copying "
                                    "/data/local/tmp/ instead"));
    for (const auto& k : phone.keys) {
      EXPECT_THAT(k, Not(HasSubstr("find '" + tmp + "'"))) << tmp;
    }
    EXPECT_EQ(testing::ReadFile(dir_ / "tmp/x"), "x");
  }
}

// Temp and Intrusion Logging say every failed copy at ERROR with its
// reason; the count of Intrusion Logging files is of files copied.
TEST_F(CopyTest, FailedCopiesAreSaidWithTheirReason) {
  const std::string il = "/sdcard/Download/Intrusion Logging/";
  phone_.On("shell settings get secure advanced_protection_mode", A::Ok("0"))
      .On("shell find '" + il + "' -print0 2> /dev/null",
          A::Ok(Nul({il, il + "sub", il + "sub/a.json", il + "b.json", il + "gone.json"})))
      .On("shell find '" + il + "' -type d -print0 2> /dev/null", A::Ok(Nul({il, il + "sub"})))
      .On("exec-out cat " + il + "sub/a.json", A::Ok("{}"))
      .On("exec-out cat " + il + "b.json", A::Ok("{}"))
      .On("exec-out cat " + il + "gone.json", A::Status(1))
      .On(Why(il + "gone.json"), A::Ok("No such file or directory"))
      .On("shell find '/data/local/tmp/' -print0 2> /dev/null",
          A::Ok(Nul({"/data/local/tmp/", "/data/local/tmp/secret"})))
      .On("exec-out cat /data/local/tmp/secret", A::Status(1))
      .On(Why("/data/local/tmp/secret"), A::Ok("Permission denied"))
      .Otherwise(A::Ok(""));
  IL module;
  module.choose = [](const std::string&, const V&) -> Result<std::string> { return "Yes"; };
  ASSERT_TRUE(RunModule(module).has_value());
  auto temp = NewTemp();
  ASSERT_TRUE(RunModule(*temp).has_value());
  EXPECT_THAT(console_, HasSubstr("Downloaded 2 Instrusion Logging files from the phone."));
  EXPECT_THAT(console_,
              HasSubstr("Failed to pull IL file " + il + "gone.json: No such file or directory\n"));
  EXPECT_THAT(console_,
              HasSubstr("Failed to pull temp file /data/local/tmp/secret: Permission denied\n"));
  EXPECT_EQ(NotCopied(), (V{il + "gone.json: No such file or directory",
                            "/data/local/tmp/secret: Permission denied"}));
  EXPECT_EQ(Tree(), (V{"intrusion_logs/", "intrusion_logs/b.json", "intrusion_logs/sub/",
                       "intrusion_logs/sub/a.json", "tmp/"}));
}

TEST_F(CopyTest, AapmAnswers) {
  struct Case {
    FakeDevice::Answer answer;
    bool asked;  // the examiner was asked
    std::string line;
  };
  const Case cases[] = {
      {A::Ok("null\n"), false, "Device is not AAPM-compatible"},
      {A::Ok("NuLL"), false, "Device is not AAPM-compatible"},
      {A::Ok(""), false, "Device is not AAPM-compatible"},
      {A::Status(255), false, "DEBUG: Failed to check AAPM compatibility: exit status 255"},
      {A::Ok("0"), true, "AAPM is disabled, skipping activity launch"},
  };
  for (const auto& c : cases) {
    FakeDevice phone;
    phone.On("shell settings get secure advanced_protection_mode", c.answer).Otherwise(A::Ok(""));
    adb_ = phone.Handle();
    console_.clear();
    bool asked = false;
    IL il;
    il.choose = [&](const std::string& label, const V& items) -> Result<std::string> {
      asked = true;
      EXPECT_EQ(label, "Intrusion Logs");
      EXPECT_EQ(items, (V{"Yes", "No"}));
      return "Yes";
    };
    ASSERT_TRUE(RunModule(il).has_value());
    EXPECT_EQ(asked, c.asked) << c.answer.output;
    EXPECT_THAT(console_, HasSubstr(c.line)) << c.answer.output;
  }

  // A failed prompt fails the module; "No" copies nothing.
  FakeDevice phone;
  phone.On("shell settings get secure advanced_protection_mode", A::Ok("1")).Otherwise(A::Ok(""));
  adb_ = phone.Handle();
  IL refused;
  refused.choose = [](const std::string&, const V&) -> Result<std::string> {
    return std::unexpected(Error("end of input"));
  };
  EXPECT_EQ(RunModule(refused).error().message(),
            "failed to make selection for IL option: end of input");
  IL no;
  no.choose = [](const std::string&, const V&) -> Result<std::string> { return "No"; };
  ASSERT_TRUE(RunModule(no).has_value());
  EXPECT_EQ(phone.keys.size(), 2u);  // the two AAPM checks, nothing listed or copied
}

// A clock that jumps: each sleep ends at once at its end time, and events
// happen at given times.
class JumpClock : public WaitClock {
 public:
  TimePoint Now() override { return now_; }
  void SleepUntil(TimePoint until, const std::function<bool()>& cancelled) override {
    while (now_ < until && !cancelled()) {
      now_ += std::chrono::milliseconds(100);
      if (on_time) on_time(now_ - start_);
    }
  }
  std::function<void(std::chrono::nanoseconds)> on_time;

 private:
  TimePoint start_{}, now_{};
};

TEST_F(CopyTest, WaitAnnouncesEachNewFileOnceUntilCancelledOrTimedOut) {
  using namespace std::chrono_literals;
  const std::string dir = "/sdcard/Download/Intrusion Logging/";
  const std::string listing_key = "shell find '" + dir + "' 2> /dev/null";
  phone_.On(listing_key, A::Ok(dir + "\n"));
  std::set<std::string> known = {dir};
  bool cancel = false;
  JumpClock clock;
  clock.on_time = [&](std::chrono::nanoseconds t) {
    if (t == 5s) phone_.On(listing_key, A::Ok(dir + "\n" + dir + "new.bin\n"));
    if (t == 11s) cancel = true;
  };
  waitForNewFiles(
      adb_, [&] { return cancel; }, dir, known, 2s, 15min, clock);
  EXPECT_EQ(known.count(dir + "new.bin"), 1u);
  size_t first = console_.find("Detected new file: " + dir + "new.bin.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(console_.find("Detected new file", first + 1), std::string::npos) << "announced once";
  EXPECT_THAT(console_, HasSubstr("Ctrl+C detected. Continuing acquisition...\n"));
  size_t polls = 0;
  for (const auto& k : phone_.keys) polls += k == listing_key;
  EXPECT_EQ(polls, 5u);  // at 2, 4, 6, 8 and 10 s

  console_.clear();
  JumpClock quiet;
  waitForNewFiles(
      adb_, [] { return false; }, dir, known, 2s, 15min, quiet);
  EXPECT_THAT(console_,
              HasSubstr("Finished waiting for intrusion logs (15 minute timeout reached).\n"));
  EXPECT_EQ(quiet.Now() - JumpClock().Now(), 15min);
}

// The module waits with the clock it was given: the 15 minutes pass at once
// here; a file that came during them is announced, then copied.
TEST_F(CopyTest, IntrusionLoggingWaitsWithTheClockItWasGiven) {
  using namespace std::chrono_literals;
  const std::string dir = "/sdcard/Download/Intrusion Logging/";
  const std::string listing_key = "shell find '" + dir + "' 2> /dev/null";
  phone_.On("shell settings get secure advanced_protection_mode", A::Ok("1"))
      .On(listing_key, A::Ok(dir + "\n"))
      .On("shell find '" + dir + "' -print0 2> /dev/null", A::Ok(Nul({dir, dir + "new.bin"})))
      .On("exec-out cat " + dir + "new.bin", A::Ok("log"))
      .Otherwise(A::Ok(""));
  auto clock = std::make_unique<JumpClock>();
  clock->on_time = [&](std::chrono::nanoseconds t) {
    if (t == 5s) phone_.On(listing_key, A::Ok(dir + "\n" + dir + "new.bin\n"));
  };
  IL il(std::move(clock));
  il.choose = [](const std::string&, const V&) -> Result<std::string> { return "Yes"; };
  il.catchInterrupts = [] { return std::function<bool()>([] { return false; }); };
  ASSERT_TRUE(RunModule(il).has_value());
  EXPECT_THAT(console_, HasSubstr("Detected new file: " + dir + "new.bin."));
  EXPECT_THAT(console_,
              HasSubstr("Finished waiting for intrusion logs (15 minute timeout reached).\n"));
  EXPECT_EQ(testing::ReadFile(dir_ / "intrusion_logs/new.bin"), "log");
}

// A poll whose listing was cut announces nothing (a part of the folder is
// not all of it); when the listing before the wait failed, the first poll
// that succeeds tells what was already there, and only later files are new.
TEST_F(CopyTest, ACutListingAnnouncesNothing) {
  using namespace std::chrono_literals;
  const std::string dir = "/sdcard/Download/Intrusion Logging/";
  const std::string listing_key = "shell find '" + dir + "' 2> /dev/null";
  phone_.On(listing_key, A::Cut(dir + "\n"));
  std::set<std::string> known;
  bool cancel = false;
  JumpClock clock;
  clock.on_time = [&](std::chrono::nanoseconds t) {
    if (t == 3s) phone_.On(listing_key, A::Ok(dir + "\n" + dir + "old.bin\n"));
    if (t == 7s) phone_.On(listing_key, A::Ok(dir + "\n" + dir + "old.bin\n" + dir + "new.bin\n"));
    if (t == 9s) cancel = true;
  };
  waitForNewFiles(
      adb_, [&] { return cancel; }, dir, known, 2s, 15min, clock, false);
  EXPECT_THAT(console_, HasSubstr("ERROR: the listing of " + dir + " failed: output incomplete"));
  EXPECT_THAT(console_, HasSubstr("The files already in " + dir + " are known now"));
  EXPECT_THAT(console_, Not(HasSubstr("Detected new file: " + dir + "old.bin")));
  EXPECT_THAT(console_, HasSubstr("Detected new file: " + dir + "new.bin."));

  // A cut poll after a complete snapshot: nothing is announced.
  console_.clear();
  phone_.On(listing_key, A::Cut(dir + "\n" + dir + "old.bin\n" + dir + "late.bin\n"));
  std::set<std::string> snapshot = {dir};
  cancel = false;
  JumpClock again;
  again.on_time = [&](std::chrono::nanoseconds t) {
    if (t == 3s) cancel = true;
  };
  waitForNewFiles(
      adb_, [&] { return cancel; }, dir, snapshot, 2s, 15min, again);
  EXPECT_THAT(console_, Not(HasSubstr("Detected new file")));
  EXPECT_EQ(snapshot, std::set<std::string>{dir});
}

}  // namespace
}  // namespace kestrel::modules
