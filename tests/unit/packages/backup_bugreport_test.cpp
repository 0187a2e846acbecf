// The Backup and Bugreport modules in folder mode: the results land in the
// acquisition folder, and a refused or cut backup or a missing report is a
// failure.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "console/prompt.h"
#include "modules/all.h"
#include "support/fake_device.h"
#include "support/scratch.h"

namespace kestrel::modules {
namespace {

namespace fs = std::filesystem;
using testing::FakeDevice;
using A = FakeDevice;

// adb backup / bugreport write their file into the folder they run in.
class WritingDevice : public FakeDevice {
 public:
  std::string content = "ANDROID BACKUP\n5\n0\nnone\n...";
  kestrel::Status Run(const std::vector<std::string>& argv, Writer* out, platform::Stderr err,
                      const std::string& cwd) override {
    auto s = FakeDevice::Run(argv, out, err, cwd);
    std::string cmd = keys.back();
    if (s && (cmd.starts_with("backup ") || cmd.starts_with("bugreport "))) {
      std::string dir = cwd.empty() ? "." : cwd;
      testing::WriteFile(dir + (cmd.starts_with("backup") ? "/backup.ab" : "/bugreport.zip"),
                         content);
    }
    return s;
  }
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

TEST_F(FolderModule, BugreportLandsInTheAcquisitionFolder) {
  phone_.content = "PK\x03\x04report";
  ASSERT_TRUE(NewBugreport()->Run(acq_, false));
  EXPECT_EQ(Last(), "bugreport bugreport.zip");
  EXPECT_EQ(phone_.cwds.back(), dir_.path());
  EXPECT_EQ(testing::ReadFile(dir_ / "bugreport.zip"), phone_.content);

  // adb that ends well without a report, and a device that is gone.
  fs::remove(dir_ / "bugreport.zip");
  phone_.content = "";
  auto empty = NewBugreport()->Run(acq_, false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "adb wrote an empty bugreport.zip");

  FakeDevice gone;
  gone.On("get-state", A::Status(1, "error: device offline\n"));
  adb::ADB handle = gone.Handle();
  acq_.Adb = &handle;
  auto s = NewBugreport()->Run(acq_, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(),
            "the device is not reachable: exit status 1 (error: device offline)");
  EXPECT_EQ(gone.keys, std::vector<std::string>{"get-state"}) << "adb bugreport never started";
}

}  // namespace
}  // namespace kestrel::modules
