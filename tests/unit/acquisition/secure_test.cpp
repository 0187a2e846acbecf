/*
 * Checks what StoreSecurelyIn leaves on disk after it packs a finished folder run into an
 * encrypted archive. The fixture writes a small run through a folder store and makes a fresh age
 * identity. Each test then decides what key.txt in `exe_dir_` holds, makes the call and looks at
 * both folders. Archives are opened with the age and unzip command-line tools, so the result is
 * judged by programs other than the code under test.
 */
#include "acquisition/secure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.h"

namespace kestrel::acquisition {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kUuid[] = "6f1c1d0e-3a57-4b8e-9d55-0c1b2a3d4e5f";

class StoreSecurelyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_dir_ = scratch_ / "exe";
    fs::create_directories(exe_dir_);
    acq_.UUID = kUuid;
    acq_.StoragePath = scratch_ / "case 7";  // named otherwise than the UUID
    fs::create_directories(acq_.StoragePath);
    // What the run made: the only things secure storage may pack or delete.
    acq_.createdFolder = true;
    // The files are written through the store, not straight to disk, so that the run counts them
    // as its own.
    acq_.store = NewFolderStore(acq_.StoragePath);
    ASSERT_TRUE(acq_.store->MakeFolder("sub").has_value());
    ASSERT_TRUE(acq_.store->SaveString("getprop.txt", "[ro.x]: [y]").has_value());
    ASSERT_TRUE(acq_.store->SaveString("sub/c.txt", std::string(100000, 'c')).has_value());
    ASSERT_TRUE(acq_.store->SaveString("hashes.csv", "x").has_value());
    // The identity lives in a folder of its own, which keeps `exe_dir_` empty until a test writes
    // the key there.
    identity_ = testing::MakeIdentity(keys_);
    ASSERT_FALSE(identity_.recipient.empty()) << "age-keygen is missing";
  }
  std::string AgePath() const { return exe_dir_ + "/" + kUuid + ".zip.age"; }
  std::string ZipPath() const { return exe_dir_ + "/" + kUuid + ".zip"; }

  testing::TempDir scratch_;
  testing::TempDir keys_;
  testing::AgeIdentity identity_;
  std::string exe_dir_;
  Acquisition acq_;
};

TEST_F(StoreSecurelyTest, WithoutKeyNothingHappens) {
  // Without key.txt the call succeeds: encryption is optional, and the plain folder stays as the
  // result.
  ASSERT_TRUE(StoreSecurelyIn(acq_, exe_dir_).has_value());
  EXPECT_TRUE(fs::is_empty(exe_dir_));
  EXPECT_TRUE(fs::exists(acq_.StoragePath + "/getprop.txt"));
}

TEST_F(StoreSecurelyTest, OnlyTheEncryptedArchiveRemains) {
  // Spaces and a line feed around the key must be tolerated.
  testing::WriteFile(exe_dir_ + "/key.txt", "  " + identity_.recipient + "\n");
  auto s = StoreSecurelyIn(acq_, exe_dir_);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_FALSE(fs::exists(acq_.StoragePath));
  EXPECT_FALSE(fs::exists(ZipPath()));
  ASSERT_TRUE(fs::exists(AgePath()));
  EXPECT_EQ(fs::status(AgePath()).permissions(), fs::perms(0600));
  // The digest beside it, in sha256sum's format, is that of the file.
  EXPECT_EQ(testing::Run("cd '" + exe_dir_ + "' && sha256sum -c --status '" + AgePath() +
                         ".sha256'"),
            0);
  EXPECT_EQ(acq_.encryptedPath, AgePath());

  std::string zip = keys_ / "out.zip";
  ASSERT_EQ(testing::Run("age -d -i '" + identity_.identity_path + "' -o '" + zip + "' '" +
                         AgePath() + "'"),
            0);
  ASSERT_EQ(testing::Run("unzip -tq '" + zip + "' >/dev/null"), 0);
  std::string listing = testing::Output("unzip -Z1 '" + zip + "'");
  // The folder has an entry of its own, ending in a slash, ahead of its file.
  EXPECT_EQ(listing, "getprop.txt\nhashes.csv\nsub/\nsub/c.txt\n");
  EXPECT_EQ(testing::Output("unzip -p '" + zip + "' sub/c.txt"), std::string(100000, 'c'));
}

TEST_F(StoreSecurelyTest, FailuresLeaveTheEvidenceInPlace) {
  // A key that does not parse is found before any ZIP archive is made.
  testing::WriteFile(exe_dir_ + "/key.txt", "# created: today\n" + identity_.recipient);
  auto bad_key = StoreSecurelyIn(acq_, exe_dir_);
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_THAT(bad_key.error().message(), HasSubstr("holds more than one word"));
  // The message may say what is wrong with the key file but must not quote its content.
  EXPECT_THAT(bad_key.error().message(), Not(HasSubstr("created")));
  EXPECT_FALSE(fs::exists(ZipPath()));
  EXPECT_TRUE(fs::exists(acq_.StoragePath + "/getprop.txt"));

  // An existing encrypted file is never appended to or replaced.
  testing::WriteFile(exe_dir_ + "/key.txt", identity_.recipient);
  testing::WriteFile(AgePath(), "an older archive");
  auto exists = StoreSecurelyIn(acq_, exe_dir_);
  ASSERT_FALSE(exists.has_value());
  EXPECT_EQ(exists.error().message(),
            "unable to create encrypted file: open " + AgePath() + ": file exists");
  EXPECT_EQ(testing::ReadFile(AgePath()), "an older archive");
  EXPECT_TRUE(fs::exists(acq_.StoragePath + "/getprop.txt"));
  // Clears the way for the last case, which has to create the archive under this same name;
  // removing a file that isn't there is no error.
  fs::remove(AgePath());
  fs::remove(ZipPath());

  // A link put in place of one of the run's files is skipped with an ERROR;
  // the rest is stored, and no plaintext archive is ever written.
  fs::remove(acq_.StoragePath + "/getprop.txt");
  // Following the link would pack a file of the host as if it came from the phone.
  fs::create_symlink("/etc/passwd", acq_.StoragePath + "/getprop.txt");
  auto link = StoreSecurelyIn(acq_, exe_dir_);
  ASSERT_TRUE(link.has_value()) << link.error().message();
  EXPECT_FALSE(fs::exists(ZipPath()));
  std::string zip = keys_ / "out.zip";
  ASSERT_EQ(testing::Run("age -d -i '" + identity_.identity_path + "' -o '" + zip + "' '" +
                         AgePath() + "'"),
            0);
  // Only getprop.txt is gone from the listing; the call as a whole still succeeded.
  EXPECT_EQ(testing::Output("unzip -Z1 '" + zip + "'"), "hashes.csv\nsub/\nsub/c.txt\n");
}

}  // namespace
}  // namespace kestrel::acquisition
