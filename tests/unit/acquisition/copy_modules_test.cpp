// The modules that copy folders of the phone: Logs, Temp and Intrusion
// Logging, against an in-memory phone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "log/logger.h"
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

// Runs a module against a scripted phone: phone_ answers the commands and records them, dir_
// receives the files and console_ collects the log lines.
class CopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adb_ = phone_.Handle();
    // acq_ keeps the address of adb_, so a test switches to another phone by assigning a new
    // handle to adb_ and leaves acq_ alone.
    acq_.Adb = &adb_;
    acq_.StoragePath = dir_.path();
    acq_.TmpDir = "/data/local/tmp/";
    acq_.store = acquisition::NewFolderStore(dir_.path());
    log::Get().SetConsole([&](std::string_view s) { console_ += s; }, false);
    // Some of the expected lines are logged at DEBUG and would not reach console_ at the default
    // level.
    log::SetLogLevel(log::Level::kDebug);
  }
  // The logger is global and its console callback points into this fixture, so it has to be taken
  // out before the fixture is destroyed.
  void TearDown() override {
    log::SetLogLevel(log::Level::kInfo);
    log::Get().SetConsole(nullptr, false);
  }

  // Sets up the module's storage and then runs it; a failed setup is returned and Run is not
  // called.
  Status RunModule(Module& m) {
    if (auto s = m.InitStorage(dir_.path()); !s) return s;
    return m.Run(acq_, false);
  }
  // The pulls the module asked for, as "device -> local below the folder".
  V Pulls() const {
    V out;
    for (const auto& c : phone_.calls) {
      if (c.size() == 4 && c[1] == "pull") {
        // The extra 1 drops the slash after the folder: "<dir>/logs/proc/kmsg" becomes
        // "logs/proc/kmsg".
        out.push_back(c[2] + " -> " + c[3].substr(dir_.path().size() + 1));
      }
    }
    return out;
  }

  FakeDevice phone_;
  adb::ADB adb_;
  acquisition::Acquisition acq_;
  ScratchDir dir_;
  std::string console_;
};

TEST_F(CopyTest, LogsWorkListOrderAndSilentRefusals) {
  // A folder is listed twice, once in full and once with -type d, which tells folders from files:
  // /data/anr/ is in both lists and is made locally, traces.txt is only in the first and is
  // pulled. The error text in place of a listing for /sdcard/log/ must lead to no pull.
  phone_.On("shell find '/data/anr/' 2> /dev/null", A::Ok("/data/anr/\n/data/anr/traces.txt\n"))
      .On("shell find '/data/anr/' -type d 2> /dev/null", A::Ok("/data/anr/\n"))
      .On("shell find '/sdcard/log/' 2> /dev/null", A::Ok("find: '/sdcard/log/': No such file\n"))
      .On("pull /proc/kmsg " + dir_ / "logs/proc/kmsg",
          A::Status(1, "adb: error: remote open failed: PERMISSION DENIED\n"))
      .On("pull /proc/last_kmsg " + dir_ / "logs/proc/last_kmsg",
          A::Status(1, "adb: error: remote object '/proc/last_kmsg' does not exist\n"))
      .Otherwise(A::Ok(""));
  auto logs = NewLogs();
  ASSERT_TRUE(RunModule(*logs).has_value());
  // The single files come first and those found in folders after them. Pulls that failed are here
  // too, since the phone records what was asked for.
  EXPECT_EQ(Pulls(),
            (V{"/data/system/uiderrors.txt -> logs/data/system/uiderrors.txt",
               "/proc/kmsg -> logs/proc/kmsg", "/proc/last_kmsg -> logs/proc/last_kmsg",
               "/sys/fs/pstore/console-ramoops -> logs/sys/fs/pstore/console-ramoops",
               "/data/anr/traces.txt -> logs/data/anr/traces.txt"}));  // the folder is made
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "logs/data/anr"));
  EXPECT_THAT(console_,
              HasSubstr("DEBUG: Files in /data/anr/: [/data/anr/ /data/anr/traces.txt]\n"));
  EXPECT_THAT(console_, HasSubstr("Failed to pull log file /proc/last_kmsg: adb: error: remote "
                                  "object '/proc/last_kmsg' does not exist\n"));
  // A pull refused for lack of permission leaves no such line even at DEBUG, while the missing
  // last_kmsg is reported.
  EXPECT_THAT(console_, Not(HasSubstr("Failed to pull log file /proc/kmsg")));
}

// A hostile phone's listing decides the names; none leads out of the
// module's folder, in either module.
TEST_F(CopyTest, ListedPathsNeverLeaveTheirFolder) {
  struct Case {
    std::string listing;  // what find prints
    std::string message;
  };
  // The paths climb out with "..", start elsewhere, or come from a name with a line feed. The last
  // arrives as two lines, "/data/local/tmp/a" and "b", and "b" alone is not below the folder.
  const Case temp_cases[] = {
      {"/data/local/tmp/../../../etc/passwd\n",
       "Skipping temp file with path traversal: "
       "/data/local/tmp/../../../etc/passwd"},
      {"/etc/hosts\n", "Skipping temp file with path traversal: /etc/hosts"},
      {"/data/local/tmp/a\nb\n",
       "Skipping temp file with path traversal: b"},  // a name with a line feed
  };
  for (const auto& c : temp_cases) {
    // A fresh phone for each case, so that its calls hold this run's pulls only.
    FakeDevice phone;
    phone.On("shell find '/data/local/tmp/' 2> /dev/null", A::Ok(c.listing)).Otherwise(A::Ok(""));
    adb_ = phone.Handle();
    console_.clear();
    auto temp = NewTemp();
    ASSERT_TRUE(RunModule(*temp).has_value());
    EXPECT_THAT(console_, HasSubstr(c.message)) << c.listing;
    for (const auto& call : phone.calls) {
      if (call[1] != "pull") continue;
      // rfind with position 0 can match only at the start, so this asks whether the local path
      // begins with the module's folder.
      EXPECT_EQ(call[3].rfind(dir_ / "tmp/", 0), 0u) << call[3];
    }
  }
  // As find does, each listing starts with the folder itself, which must not be taken for a file.
  const Case log_cases[] = {
      {"/data/anr/\n/data/anr/../../../../x\n",
       "Skipping log file with path traversal: /data/anr/../../../../x"},
      {"/data/anr/\n/etc/x\n", "Skipping log file with path traversal: /etc/x"},
  };
  for (const auto& c : log_cases) {
    FakeDevice phone;
    phone.On("shell find '/data/anr/' 2> /dev/null", A::Ok(c.listing)).Otherwise(A::Ok(""));
    adb_ = phone.Handle();
    console_.clear();
    auto logs = NewLogs();
    ASSERT_TRUE(RunModule(*logs).has_value());
    EXPECT_THAT(console_, HasSubstr(c.message)) << c.listing;
    for (const auto& call : phone.calls) {
      // The module's fixed files are pulled in this run too, and they have to stay below logs/ as
      // well.
      if (call[1] == "pull") EXPECT_EQ(call[3].rfind(dir_ / "logs/", 0), 0u) << call[3];
    }
  }
  FakeDevice phone;
  phone.On("shell settings get secure advanced_protection_mode", A::Ok("0"))
      .On("shell find '/sdcard/Download/Intrusion Logging/' 2> /dev/null",
          A::Ok("/sdcard/Download/Intrusion Logging/\n/sdcard/Download/Intrusion "
                "Logging/../../../x\n/sdcard/Download/Intrusion Logging/ok.txt\n"))
      .Otherwise(A::Ok(""));
  adb_ = phone.Handle();
  IL il;
  // Stands in for the examiner's prompt, so the module goes on to copy without waiting for input.
  il.choose = [](const std::string&, const V&) -> Result<std::string> { return "Yes"; };
  ASSERT_TRUE(RunModule(il).has_value());
  EXPECT_THAT(console_, HasSubstr("Skipping IL file with path traversal: "
                                  "/sdcard/Download/Intrusion Logging/../../../x"));
  EXPECT_EQ(Pulls(), V{});  // the fixture's own phone saw nothing
  V pulls;
  for (const auto& call : phone.calls) {
    if (call[1] == "pull") pulls.push_back(call[3].substr(dir_.path().size() + 1));
  }
  // Of the three listed lines, the folder itself and the climbing path are left out.
  EXPECT_EQ(pulls, V{"intrusion_logs/ok.txt"});
}

// The folder set in TmpDir is cut from each path and the rest is kept below tmp/:
// "/data/user/0/tmp dir/a/b c" goes to "tmp/a/b c". The spaces show that paths reach find quoted
// and are not split in the listing.
TEST_F(CopyTest, TempFolderOtherThanTheDefault) {
  acq_.TmpDir = "/data/user/0/tmp dir/";
  phone_
      .On("shell find '/data/user/0/tmp dir/' 2> /dev/null",
          A::Ok("/data/user/0/tmp dir/\n/data/user/0/tmp dir/a\n/data/user/0/tmp dir/a/b c\n"))
      .On("shell find '/data/user/0/tmp dir/' -type d 2> /dev/null",
          A::Ok("/data/user/0/tmp dir/\n/data/user/0/tmp dir/a\n"))
      .Otherwise(A::Ok(""));
  auto temp = NewTemp();
  ASSERT_TRUE(RunModule(*temp).has_value());
  // The folder is made, not pulled: its file follows on its own.
  EXPECT_EQ(Pulls(), (V{"/data/user/0/tmp dir/a/b c -> tmp/a/b c"}));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "tmp/a"));
}

TEST_F(CopyTest, AapmAnswers) {
  struct Case {
    FakeDevice::Answer answer;
    bool asked;  // the examiner was asked
    std::string line;
  };
  // "null" in any case and an empty answer both mean that the phone lacks the mode. A failed check
  // is only a DEBUG line. With "0" the mode exists but is off, and the examiner is still asked
  // whether to copy.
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
    // No answer to the check, not even a failed command, fails the module.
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
  // The prompt's own error is kept at the end of the module's message.
  EXPECT_EQ(RunModule(refused).error().message(),
            "failed to make selection for IL option: end of input");
  IL no;
  no.choose = [](const std::string&, const V&) -> Result<std::string> { return "No"; };
  ASSERT_TRUE(RunModule(no).has_value());
  // Both runs used this one phone, so each accounts for one command.
  EXPECT_EQ(phone.keys.size(), 2u);  // the two AAPM checks, nothing listed or copied
}

// A clock that jumps: each sleep ends at once at its end time, and events
// happen at given times.
class JumpClock : public WaitClock {
 public:
  TimePoint Now() override { return now_; }
  // Moves on in steps of 100 ms and asks before each step whether to stop, so a cancellation set
  // by on_time ends the sleep early. An event at 5 s falls exactly on a step, which is why the
  // test may compare with ==.
  void SleepUntil(TimePoint until, const std::function<bool()>& cancelled) override {
    while (now_ < until && !cancelled()) {
      now_ += std::chrono::milliseconds(100);
      if (on_time) on_time(now_ - start_);
    }
  }
  std::function<void(std::chrono::nanoseconds)> on_time;

 private:
  // Both start at the clock's epoch, so elapsed time begins at zero and any two new clocks agree.
  TimePoint start_{}, now_{};
};

TEST_F(CopyTest, WaitAnnouncesEachNewFileOnceUntilCancelledOrTimedOut) {
  using namespace std::chrono_literals;
  const std::string dir = "/sdcard/Download/Intrusion Logging/";
  const std::string listing_key = "shell find '" + dir + "' 2> /dev/null";
  phone_.On(listing_key, A::Ok(dir + "\n"));
  // The folder is listed by find as well; being known already, it is not announced as a new file.
  std::set<std::string> known = {dir};
  bool cancel = false;
  JumpClock clock;
  clock.on_time = [&](std::chrono::nanoseconds t) {
    // Scripting the same command again changes what later polls see: the file appears at 5 s and
    // is found by the poll at 6 s.
    if (t == 5s) phone_.On(listing_key, A::Ok(dir + "\n" + dir + "new.bin\n"));
    // 11 s lies between two polls, so the wait is cancelled during a sleep and the poll due at 12
    // s never happens.
    if (t == 11s) cancel = true;
  };
  waitForNewFiles(
      adb_, [&] { return cancel; }, dir, known, 2s, 15min, clock);
  EXPECT_EQ(known.count(dir + "new.bin"), 1u);
  size_t first = console_.find("Detected new file: " + dir + "new.bin.");
  ASSERT_NE(first, std::string::npos);
  // The file is still listed at 8 and 10 s, so a second message would mean that it was not added
  // to known.
  EXPECT_EQ(console_.find("Detected new file", first + 1), std::string::npos) << "announced once";
  EXPECT_THAT(console_, HasSubstr("Ctrl+C detected. Continuing acquisition...\n"));
  size_t polls = 0;
  for (const auto& k : phone_.keys) polls += k == listing_key;
  EXPECT_EQ(polls, 5u);  // at 2, 4, 6, 8 and 10 s

  console_.clear();
  // A second wait with a new clock and nobody to cancel it: new.bin is known by now, and only the
  // time limit can end the wait.
  JumpClock quiet;
  waitForNewFiles(
      adb_, [] { return false; }, dir, known, 2s, 15min, quiet);
  EXPECT_THAT(console_,
              HasSubstr("Finished waiting for intrusion logs (15 minute timeout reached).\n"));
  // A new JumpClock still stands at its start, so the difference is the whole time waited: exactly
  // the limit, with no sleep running past it.
  EXPECT_EQ(quiet.Now() - JumpClock().Now(), 15min);
}

}  // namespace
}  // namespace kestrel::modules
