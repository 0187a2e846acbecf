// The two stores behind one interface: what a module writes lands in the
// folder, or only in the encrypted archive, and a copy cut short is kept and
// reported in either.
#include "acquisition/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "acquisition/acquisition.h"
#include "cli/run.h"
#include "modules/module.h"
#include "support/fake_device.h"
#include "test_support.h"

namespace kestrel::acquisition {
namespace {

namespace fs = std::filesystem;
using testing::FakeDevice;
using ::testing::HasSubstr;
using A = FakeDevice;

// A phone that answers the start-up questions and every module's commands,
// with the dumpsys output cut short after 7 bytes.
void AnswerEverything(FakeDevice& phone) {
  phone.On("shell getprop ro.product.cpu.abi", A::Ok("arm64-v8a"))
      .On("shell env", A::Ok("TMPDIR=/data/local/tmp"))
      .On("shell getprop", A::Ok("[ro.x]: [y]\n"))
      .On("shell dumpsys", A::Cut("DUMP OF"))
      .On("exec-out cat /sdcard/a b.txt", A::Cut("12345"))
      .Otherwise(A::Ok("x\n"));
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.push_back(e.path());
  return names;
}

TEST(ArchiveStore, StreamingRunWritesOnlyTheArchiveAndKeepsCutOutput) {
  testing::TempDir keys, exe, work;
  auto id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty()) << "age-keygen is missing";
  testing::WriteFile(exe / "key.txt", id.recipient);
  FakeDevice phone;
  AnswerEverything(phone);
  adb::ADB handle = phone.Handle();

  auto created = NewIn(handle, work / "case", exe.path());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  Acquisition& acq = **created;
  ASSERT_TRUE(acq.Streaming());
  cli::Options options;
  cli::RunModules(acq, modules::List(), options);
  auto copied = acq.CopyFromDevice("/sdcard/a b.txt", "copies/a b.txt");
  ASSERT_FALSE(copied.status.has_value());
  EXPECT_TRUE(adb::IsIncomplete(copied.status.error()));
  // Nothing below the acquisition folder, whatever the modules did.
  EXPECT_EQ(Entries(work / "case"), std::vector<std::string>{});
  Complete(acq);
  EXPECT_FALSE(fs::exists(work / "case"));

  std::string zip = work / "out.zip";
  ASSERT_EQ(testing::AgeDecrypt(id, exe / (acq.UUID + ".zip.age"), zip), 0);
  ASSERT_EQ(testing::Run("cd '" + work.path() + "' && unzip -q out.zip -d x"), 0);
  EXPECT_EQ(testing::ReadFile(work / "x/getprop.txt"), "[ro.x]: [y]");
  EXPECT_EQ(testing::ReadFile(work / "x/dumpsys.txt"), "DUMP OF");
  EXPECT_EQ(testing::ReadFile(work / "x/copies/a b.txt"), "12345");
  EXPECT_THAT(testing::ReadFile(work / "x/command.log"),
              HasSubstr("[ERROR] ERROR: failed to run module dumpsys: failed to run `adb shell "
                        "dumpsys`: output incomplete: the connection to the device ended after 7 "
                        "bytes\n"));
}

TEST(FolderStore, OutputsNamesAndCutCopies) {
  testing::TempDir dir;
  auto store = NewFolderStore(dir.path());
  EXPECT_FALSE(store->Streaming());
  ASSERT_TRUE(store->MakeFolder("logs").has_value());
  ASSERT_TRUE(store->MakeFolder("logs").has_value());  // again: already there
  ASSERT_TRUE(store->SaveString("logs/a.txt", "alpha").has_value());
  EXPECT_EQ(testing::ReadFile(dir / "logs/a.txt"), "alpha");
  EXPECT_EQ(*store->LocalPath("logs/b.txt"), dir / "logs/b.txt");
  for (const char* bad : {"../a", "/a", "logs/../../a", "a\\b", ""}) {
    EXPECT_FALSE(store->Create(bad).has_value()) << bad;
    EXPECT_FALSE(store->LocalPath(bad).has_value()) << bad;
  }

  // adb pull reports a cut itself; the failure and pull's text reach the module.
  FakeDevice phone;
  phone.On("pull /sdcard/big " + dir / "big", A::Status(1, "adb: error: failed to read\n"));
  adb::ADB handle = phone.Handle();
  Acquisition acq;
  acq.Adb = &handle;
  acq.store = std::move(store);
  auto copied = acq.CopyFromDevice("/sdcard/big", "big");
  ASSERT_FALSE(copied.status.has_value());
  EXPECT_EQ(copied.status.error().message(), "exit status 1");
  EXPECT_EQ(copied.text, "adb: error: failed to read\n");
}

}  // namespace
}  // namespace kestrel::acquisition
