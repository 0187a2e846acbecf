// The Backup and Bugreport modules in folder mode: the results land in the
// acquisition folder, and a refused or cut backup or a missing, empty or cut
// report is a failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "console/prompt.h"
#include "log/logger.h"
#include "modules/all.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

namespace fs = std::filesystem;
using testing::FakeDevice;
using A = FakeDevice;

// The phone, with the content of the backup it gives.
class WritingDevice : public FakeDevice {
 public:
  std::string content = "ANDROID BACKUP\n5\n0\nnone\n...";
};

class FolderModule : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_.On("get-state", A::Ok("device")).Otherwise(A::Ok(""));
    adb_ = phone_.Handle();
    acq_.Adb = &adb_;
    acq_.StoragePath = dir_.path();
    acq_.store = acquisition::NewFolderStore(dir_.path());
  }
  std::string Last() { return phone_.keys.empty() ? "" : phone_.keys.back(); }

  WritingDevice phone_;
  adb::ADB adb_;
  acquisition::Acquisition acq_;
  testing::ScratchDir dir_;
};

// The backup is taken through the completeness-checked stream, as in the
// archive, and lands in the acquisition folder.
TEST_F(FolderModule, EveryBackupChoiceAndItsArgument) {
  struct Case {
    std::string answer, command;  // "" for no command
  };
  const Case cases[] = {
      {"\n", "exec-out bu backup -nocompress com.android.providers.telephony"},
      {"Only SMS\n", "exec-out bu backup -nocompress com.android.providers.telephony"},
      {"2\n", "exec-out bu backup -nocompress -all"},
      {"3\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    phone_.keys.clear();
    fs::remove(dir_ / "backup.ab");
    if (!c.command.empty()) phone_.On(c.command, A::Ok(phone_.content));
    console::ScriptedAnswers answers(c.answer);
    ASSERT_TRUE(NewBackup()->Run(acq_, false));
    if (c.command.empty()) {
      EXPECT_TRUE(phone_.keys.empty());
      EXPECT_FALSE(fs::exists(dir_ / "backup.ab"));
      continue;
    }
    EXPECT_EQ(Last(), c.command);
    EXPECT_EQ(testing::ReadFile(dir_ / "backup.ab"), phone_.content);
  }
}

// A refused, foreign or cut backup fails the module and keeps what arrived.
TEST_F(FolderModule, RefusedOrCutBackupFailsAndKeepsTheFile) {
  const std::string key = "exec-out bu backup -nocompress com.android.providers.telephony";
  struct Case {
    FakeDevice::Answer answer;
    std::string error;
  };
  const std::string head = "ANDROID BACKUP\n5\n1\nnone\n";
  const Case cases[] = {
      {A::Ok(""), "the device sent no backup data (refused or timed out on the device)"},
      {A::Ok("<html>"), "the device sent 6 bytes that are not an Android backup stream"},
      {A::Cut(head + "0123456789"), "output incomplete"},
  };
  for (const auto& c : cases) {
    phone_.On(key, c.answer);
    console::ScriptedAnswers answers("\n");
    auto s = NewBackup()->Run(acq_, false);
    ASSERT_FALSE(s) << c.error;
    EXPECT_THAT(s.error().message(), ::testing::HasSubstr(c.error));
    EXPECT_EQ(testing::ReadFile(dir_ / "backup.ab"), c.answer.output);
  }
  console::ScriptedAnswers none("");
  auto s = NewBackup()->Run(acq_, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "failed to make selection for backup option: end of input");
}

// The report is generated with the phone's progress lines, copied through
// the completeness-checked stream into the acquisition folder, and removed
// from the phone; a cut copy stays as it arrived.
TEST_F(FolderModule, BugreportLandsInTheAcquisitionFolder) {
  const std::string report = std::string("PK\x03\x04report", 10);
  phone_.On("shell bugreportz -p", A::Ok("BEGIN:/b/r 1.zip\nPROGRESS:50/100\nOK:/b/r 1.zip\n"))
      .File("/b/r 1.zip", report);
  ASSERT_TRUE(NewBugreport()->Run(acq_, false));
  EXPECT_EQ(phone_.keys,
            (std::vector<std::string>{"get-state", "shell bugreportz -p", "exec-out cat /b/r 1.zip",
                                      "shell rm '/b/r 1.zip'"}));
  EXPECT_EQ(testing::ReadFile(dir_ / "bugreport.zip"), report);
  EXPECT_FALSE(phone_.files.contains("/b/r 1.zip")) << "removed from the phone";

  // An empty report is none and leaves no file; a cut one is kept as it came.
  struct Case {
    FakeDevice::Answer copy;
    std::string error;
    bool kept;
  };
  const Case cases[] = {
      {A::Ok(""), "failed to stream bugreport file: the report \"/b/r 1.zip\" is empty", false},
      {A::Cut("PK\x03"),
       "failed to stream bugreport file: output incomplete: the connection to the device ended "
       "after 3 bytes",
       true},
  };
  for (const auto& c : cases) {
    phone_.keys.clear();
    fs::remove(dir_ / "bugreport.zip");
    phone_.On("exec-out cat /b/r 1.zip", c.copy);
    auto s = NewBugreport()->Run(acq_, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_EQ(fs::exists(dir_ / "bugreport.zip"), c.kept);
    if (c.kept) {
      EXPECT_EQ(testing::ReadFile(dir_ / "bugreport.zip"), c.copy.output);
    }
    EXPECT_EQ(Last(), "shell rm '/b/r 1.zip'") << "removed from the phone all the same";
  }

  // A report that could not be removed from the phone is said.
  std::string console;
  log::Get().SetConsole([&](std::string_view line) { console += line; }, false);
  fs::remove(dir_ / "bugreport.zip");
  phone_.On("exec-out cat /b/r 1.zip", A::Ok(report)).On("shell rm '/b/r 1.zip'", A::Status(1));
  auto kept = NewBugreport()->Run(acq_, false);
  log::Get().SetConsole(nullptr, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(testing::ReadFile(dir_ / "bugreport.zip"), report);
  EXPECT_THAT(console, ::testing::HasSubstr("ERROR: the bug report stays on the device: failed "
                                            "to remove \"/b/r 1.zip\" from the device: exit "
                                            "status 1"));

  // A report that the phone could not make: its reason, and no file.
  fs::remove(dir_ / "bugreport.zip");
  phone_.On("shell bugreportz -p", A::Ok("BEGIN:/b/r.zip\nFAIL:no space\n"));
  auto failed = NewBugreport()->Run(acq_, false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "bugreportz failed: FAIL:no space");
  EXPECT_FALSE(fs::exists(dir_ / "bugreport.zip"));

  FakeDevice gone;
  gone.On("get-state", A::Status(1, "error: device offline\n"));
  adb::ADB handle = gone.Handle();
  acq_.Adb = &handle;
  auto s = NewBugreport()->Run(acq_, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "the device is not reachable: exit status 1 (error: device offline)");
  EXPECT_EQ(gone.keys, std::vector<std::string>{"get-state"}) << "no report was asked for";
}

}  // namespace
}  // namespace kestrel::modules
