// The two stores behind one interface: what a module writes lands in the
// folder, or only in the encrypted archive, and a copy cut short is kept
// (under another name) and reported in either.
#include "acquisition/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "acquisition/acquisition.h"
#include "archive/encrypted_zip_writer.h"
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
    // A time beyond 64-bit seconds (a tar stream's pax record) has no
    // number: the phone's text stands for it.
    {
      auto out = acq.store->CreateDated("far", {.beyond = "9999999999999999999"});
      ASSERT_TRUE(out.has_value()) << out.error().message();
      ASSERT_TRUE((*out)->Close().has_value());
    }
    std::string run = EncodeRun(acq);
    const auto& listed = acq.store->times_not_kept();
    std::vector<std::string> names;
    for (const auto& t : listed) names.push_back(t.name);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "far");
    names.pop_back();
    EXPECT_THAT(run, HasSubstr("\"name\": \"far\",\n            \"device_time\": \"\",\n"
                               "            \"device_seconds\": null,\n"
                               "            \"device_nanoseconds\": null,\n"
                               "            \"stored_time\": \"20"));
    EXPECT_THAT(run, HasSubstr("\"device_text\": \"9999999999999999999\"\n"));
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

// A finished output takes its final name with its digest; a file of that
// name left before the run is set aside, this run's own earlier one is
// replaced, and the archive refuses.
TEST(FolderStore, RenamedOutputKeepsItsDigest) {
  testing::TempDir dir;
  testing::WriteFile(dir / "old.apk", "before the run");
  auto store = NewFolderStore(dir.path(), "t");
  ASSERT_TRUE(store->Renames());
  ASSERT_TRUE(store->SaveString("new.apk.partial", "whole").has_value());
  ASSERT_TRUE(store->Rename("new.apk.partial", "new.apk").has_value());
  EXPECT_FALSE(fs::exists(dir / "new.apk.partial"));
  EXPECT_EQ(testing::ReadFile(dir / "new.apk"), "whole");
  EXPECT_EQ(store->ledger().Find("new.apk.partial"), nullptr);
  ASSERT_NE(store->ledger().Find("new.apk"), nullptr);
  EXPECT_EQ(store->ledger().Find("new.apk")->sha256, Sha256Hex("whole"));

  ASSERT_TRUE(store->SaveString("old.apk.partial", "ours").has_value());
  ASSERT_TRUE(store->Rename("old.apk.partial", "old.apk").has_value());
  EXPECT_EQ(testing::ReadFile(dir / "old.apk"), "ours");
  EXPECT_EQ(testing::ReadFile(dir / "old.apk.before-t"), "before the run");

  ASSERT_TRUE(store->SaveString("again.partial", "second").has_value());
  ASSERT_TRUE(store->Rename("again.partial", "new.apk").has_value());
  EXPECT_EQ(testing::ReadFile(dir / "new.apk"), "second");
  EXPECT_EQ(store->ledger().files(), 2u) << "the replaced output is gone from the ledger";
  EXPECT_EQ(store->ledger().Find("new.apk")->sha256, Sha256Hex("second"));

  EXPECT_FALSE(store->Rename("never.made", "x").has_value());
  EXPECT_FALSE(store->Rename("new.apk", "../out").has_value());
  EXPECT_EQ(testing::ReadFile(dir / "new.apk"), "second");
  EXPECT_FALSE(testing::MemoryStore().Renames());
}

// Large pieces are hashed beside their write: the digest is still that of
// every byte in order, small and large pieces mixed.
TEST(FolderStore, DigestOfLargePiecesInOrder) {
  testing::TempDir dir;
  auto store = NewFolderStore(dir.path());
  auto out = store->Create("big.bin");
  ASSERT_TRUE(out.has_value());
  std::string all;
  for (size_t i = 0; i < 12; ++i) {
    std::string piece(i % 3 == 0 ? 100 : (size_t{300} << 10) + i, static_cast<char>('a' + i));
    all += piece;
    ASSERT_TRUE((*out)->Write(piece).has_value());
  }
  ASSERT_TRUE((*out)->Close().has_value());
  EXPECT_EQ(testing::ReadFile(dir / "big.bin"), all);
  ASSERT_NE(store->ledger().Find("big.bin"), nullptr);
  EXPECT_EQ(store->ledger().Find("big.bin")->bytes, all.size());
  EXPECT_EQ(store->ledger().Find("big.bin")->sha256, Sha256Hex(all));
}

// A copy hands its pieces from one read buffer that it fills again as soon
// as Write returns (the piece may still be being hashed then): the output
// and its digest are still those of every byte as written, for pieces of a
// read's size, larger ones and small ones between, in either store.
TEST(Stores, DigestWhenTheWritersBufferIsReused) {
  testing::TempDir dir, keys;
  auto id = testing::MakeIdentity(keys);
  ASSERT_FALSE(id.recipient.empty()) << "age-keygen is missing";
  testing::WriteFile(keys / "key.txt", id.recipient);
  auto writer = archive::NewEncryptedZipWriter("run", keys.path());
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  ArchiveStore archive(std::move(*writer));
  auto folder = NewFolderStore(dir.path());
  for (Store* store : {folder.get(), static_cast<Store*>(&archive)}) {
    auto out = store->Create("copy.bin");
    ASSERT_TRUE(out.has_value());
    std::string buffer, all;
    const size_t sizes[] = {
        size_t{1} << 20,   size_t{1} << 20, 10, size_t{1} << 20, size_t{5} << 20,
        size_t{300} << 10, size_t{1} << 20, 1};
    for (size_t i = 0; i < std::size(sizes); ++i) {
      buffer.assign(sizes[i], static_cast<char>('a' + i));
      for (size_t k = 0; k < buffer.size(); k += 4096) buffer[k] = static_cast<char>(k / 4096 + i);
      all += buffer;
      ASSERT_TRUE((*out)->Write(buffer).has_value());
      std::fill(buffer.begin(), buffer.end(), '#');  // the next read lands here
    }
    ASSERT_TRUE((*out)->Close().has_value());
    const LedgerEntry* entry = store->ledger().Find("copy.bin");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->bytes, all.size()) << store->Streaming();
    EXPECT_EQ(entry->sha256, Sha256Hex(all)) << store->Streaming();
    if (!store->Streaming()) {
      EXPECT_EQ(testing::ReadFile(dir / "copy.bin"), all);
    }
  }
  ASSERT_TRUE(archive.Close().has_value());
  std::string zip = keys / "out.zip";
  ASSERT_EQ(testing::AgeDecrypt(id, archive.OutputPath(), zip), 0);
  ASSERT_EQ(testing::Run("cd '" + keys.path() + "' && unzip -q out.zip -d x"), 0);
  EXPECT_EQ(Sha256Hex(testing::ReadFile(keys / "x/copy.bin")),
            archive.ledger().Find("copy.bin")->sha256);
}

// A large piece whose write fails was hashed already: the digest recorded is
// that of the file as it stands, which holds part of that piece.
TEST(FolderStore, DigestAfterAFailedLargeWriteIsTheFiles) {
  testing::TempDir dir;
  auto store = NewFolderStore(dir.path());
  auto out = store->Create("cut.bin");
  ASSERT_TRUE(out.has_value());
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = before;
  limit.rlim_cur = 700 << 10;  // the file system refuses bytes past 700 KiB
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const std::string piece(300 << 10, 'x');
  EXPECT_TRUE((*out)->Write(piece).has_value());
  EXPECT_TRUE((*out)->Write(piece).has_value());
  auto failed = (*out)->Write(piece);
  (void)(*out)->Close();
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed.has_value());
  const std::string kept = testing::ReadFile(dir / "cut.bin");
  EXPECT_EQ(kept.size(), size_t{700} << 10);
  ASSERT_NE(store->ledger().Find("cut.bin"), nullptr);
  EXPECT_EQ(store->ledger().Find("cut.bin")->bytes, kept.size());
  EXPECT_EQ(store->ledger().Find("cut.bin")->sha256, Sha256Hex(kept));
}

}  // namespace
}  // namespace kestrel::acquisition
