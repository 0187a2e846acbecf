// The two stores behind one interface: what a module writes lands in the
// folder, or only in the encrypted archive, and a copy cut short is kept
// (under another name) and reported in either.
#include "acquisition/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "acquisition/acquisition.h"
#include "cli/run.h"
#include "crypto/sha256.h"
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

std::string Sha256Hex(std::string_view data) {
  crypto::Sha256 h;
  h.Update(data);
  return h.HexDigest();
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
  auto copied = acq.CopyAPK("/sdcard/a b.txt", "copies/a b.txt");
  ASSERT_FALSE(copied.status.has_value());
  EXPECT_TRUE(adb::IsIncomplete(copied.status.error()));
  EXPECT_EQ(copied.kept_as, "copies/a b.txt.partial");
  // Nothing below the acquisition folder, whatever the modules did.
  EXPECT_EQ(Entries(work / "case"), std::vector<std::string>{});
  Complete(acq);
  EXPECT_FALSE(fs::exists(work / "case"));

  std::string zip = work / "out.zip";
  ASSERT_EQ(testing::AgeDecrypt(id, exe / (acq.UUID + ".zip.age"), zip), 0);
  ASSERT_EQ(testing::Run("cd '" + work.path() + "' && unzip -q out.zip -d x"), 0);
  EXPECT_EQ(testing::ReadFile(work / "x/getprop.txt"), "[ro.x]: [y]");
  EXPECT_EQ(testing::ReadFile(work / "x/dumpsys.txt"), "DUMP OF");
  EXPECT_FALSE(fs::exists(work / "x/copies/a b.txt"));
  EXPECT_EQ(testing::ReadFile(work / "x/copies/a b.txt.partial"), "12345");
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

  // A copy goes through the store like any output: whole under its name,
  // cut under another, each with the digest of what was stored.
  FakeDevice phone;
  phone.On("exec-out cat /sdcard/big", A::Cut("12345"))
      .On("exec-out cat /sdcard/whole", A::Ok("whole"))
      .On("exec-out cat /sdcard/refused", A::Status(1));
  adb::ADB handle = phone.Handle();
  Acquisition acq;
  acq.Adb = &handle;
  acq.store = std::move(store);
  auto whole = acq.CopyAPK("/sdcard/whole", "whole");
  ASSERT_TRUE(whole) << whole.status.error().message();
  EXPECT_EQ(testing::ReadFile(dir / "whole"), "whole");
  EXPECT_EQ(acq.store->ledger().Find("whole")->sha256, Sha256Hex("whole"));
  auto cut = acq.CopyAPK("/sdcard/big", "big");
  ASSERT_FALSE(cut.status.has_value());
  EXPECT_TRUE(adb::IsIncomplete(cut.status.error()));
  EXPECT_EQ(cut.status.error().message().substr(0, 32), "failed to pull APK \"/sdcard/big\"");
  EXPECT_EQ(cut.kept_as, "big.partial");
  EXPECT_EQ(cut.bytes, 5u);
  EXPECT_FALSE(fs::exists(dir / "big"));
  EXPECT_EQ(testing::ReadFile(dir / "big.partial"), "12345");
  EXPECT_EQ(acq.store->ledger().Find("big.partial")->sha256, Sha256Hex("12345"));
  // Nothing arrived: nothing stored.
  auto refused = acq.CopyAPK("/sdcard/refused", "refused");
  ASSERT_FALSE(refused.status.has_value());
  EXPECT_FALSE(refused.stored);
  EXPECT_FALSE(fs::exists(dir / "refused"));
  EXPECT_FALSE(fs::exists(dir / "refused.partial"));
}

}  // namespace
}  // namespace kestrel::acquisition

namespace kestrel::acquisition {
namespace {

// Phone times beyond what an output can hold: the output carries the nearest
// time it can, and run.json the true one. A time the output holds is not
// listed.
TEST(Stores, TimesAnOutputCannotHoldAreInTheRunRecord) {
  const int64_t kTimes[] = {-100000000000, 10000000000000, INT64_MAX, 1700000000, -1};
  testing::TempDir keys, exe, work;
  auto id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty()) << "age-keygen is missing";
  for (bool streaming : {true, false}) {
    SCOPED_TRACE(streaming ? "archive" : "folder");
    testing::TempDir folder;
    if (streaming) {
      testing::WriteFile(exe / "key.txt", id.recipient);
    } else {
      fs::remove(exe / "key.txt");
    }
    FakeDevice phone;
    AnswerEverything(phone);
    adb::ADB handle = phone.Handle();
    auto created = NewIn(handle, folder / "case", exe.path());
    ASSERT_TRUE(created.has_value()) << created.error().message();
    Acquisition& acq = **created;
    ASSERT_EQ(acq.Streaming(), streaming);
    for (size_t i = 0; i < std::size(kTimes); ++i) {
      auto out = acq.store->CreateDated("t" + std::to_string(i), {kTimes[i], 5});
      ASSERT_TRUE(out.has_value()) << out.error().message();
      ASSERT_TRUE((*out)->Write("x").has_value());
      ASSERT_TRUE((*out)->Close().has_value());
    }
    std::string run = EncodeRun(acq);
    const auto& listed = acq.store->times_not_kept();
    std::vector<std::string> names;
    for (const auto& t : listed) names.push_back(t.name);
    if (streaming) {
      // The archive holds 1970-01-01 to 2038-01-19 only.
      EXPECT_EQ(names, (std::vector<std::string>{"t0", "t1", "t2", "t4"}));
      EXPECT_THAT(run, HasSubstr("\"name\": \"t0\",\n            \"device_time\": \"\",\n"
                                 "            \"device_seconds\": -100000000000,\n"
                                 "            \"device_nanoseconds\": 5,\n"
                                 "            \"stored_time\": \"1970-01-01T00:00:00Z\""));
      EXPECT_THAT(run, HasSubstr("\"device_seconds\": 9223372036854775807,\n"
                                 "            \"device_nanoseconds\": 5,\n"
                                 "            \"stored_time\": \"2038-01-19T03:14:07Z\""));
      EXPECT_THAT(run, HasSubstr("\"device_time\": \"1969-12-31T23:59:59.000000005Z\""));
    } else {
      // The file system's own range (ext4: 1901 to 2446): the three far
      // times at least, never the ordinary ones.
      for (const char* far : {"t0", "t1", "t2"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), far), names.end()) << far;
      }
      EXPECT_EQ(std::find(names.begin(), names.end(), "t3"), names.end());
      EXPECT_EQ(std::find(names.begin(), names.end(), "t4"), names.end());
      EXPECT_THAT(run, HasSubstr("\"device_seconds\": 10000000000000,"));
    }
    Complete(acq);
  }
}

}  // namespace
}  // namespace kestrel::acquisition
