/*
 * Feeds fixed text through the two parsers for users and their package listings, then runs the
 * collection step against a scripted phone. The parser tests need no device: text goes in, and the
 * parsed ids, names and package lists are checked. In the collection tests the phone answers the
 * user list first, and a hook builds the framed package listing once the command, and with it the
 * token, is known. The merged result is read back from the package list passed in and from files
 * in the acquisition folder.
 */
#include "modules/users.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "module_fixture.h"
#include "support/fake_device.h"

namespace kestrel::modules {
namespace {

using testing::FakeDevice;
using ::testing::HasSubstr;
using A = FakeDevice;

TEST(Users, ReadsEveryUserAndSkipsWhatIsNotOne) {
  // A name may itself hold colons and braces, so the id ends at the first colon and the flags
  // start after the last: "10:Work: profile {A}:1030" gives 10, "Work: profile {A}" and "1030". Of
  // the seven UserInfo lines three survive, and for the doubled id 0 the first line wins.
  auto users = ParseUsers(
      "Users:\n"
      "\tUserInfo{0:Owner:c13} running\n"
      "\tUserInfo{10:Work: profile {A}:1030} running\n"  // the name is the user's choice
      "\tUserInfo{11:Private space:1000}\n"
      "\tUserInfo{0:Again:c13}\n"  // an id twice counts once
      "\tUserInfo{-1:Bad:13}\n\tUserInfo{12:no flags}\n\tUserInfo{x:Bad:13}\n"
      "garbage\n");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0].id, 0);
  EXPECT_EQ(users[0].name, "Owner");
  EXPECT_EQ(users[0].flags, "c13");
  EXPECT_EQ(users[1].id, 10);
  EXPECT_EQ(users[1].name, "Work: profile {A}");
  EXPECT_EQ(users[1].flags, "1030");
  EXPECT_EQ(users[2].id, 11);
}

TEST(Users, ReadsTheFramedListingsOfEachUser) {
  // A listing counts when its end line carries status 0. User 11 closes with 255 and user 12 never
  // closes, so neither may appear with an empty or partial list.
  auto per_user = ParseUserPackages(
      "T user 0\npackage:a\npackage:b\nT end 0\n"
      "T user 10\npackage:a\npackage:c\nT end 0\n"
      "T user 11\nError: user 11 does not exist\nT end 255\n"  // failed: absent
      "T user 12\npackage:d\n",                                // cut: absent
      "T");
  ASSERT_EQ(per_user.size(), 2u);
  EXPECT_EQ(per_user[0], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(per_user[10], (std::vector<std::string>{"a", "c"}));
}

class PackageUsersTest : public ModuleFixture<> {
 protected:
  // Answers the per-user listing, whose command carries a token of its own.
  void AnswerListing(std::function<std::string(const std::string& token)> answer) {
    // The token is not known before the command is sent, so the answer is registered from inside
    // the run, under the exact command line. The lambda holds `answer` by value because it is
    // called after this function has returned.
    phone_.on_run = [this, answer](const std::vector<std::string>& argv) {
      const std::string& line = argv.back();
      if (!line.starts_with("t=kestrel-users-")) return;
      // Skips the two characters "t=" and stops before the first semicolon:
      // "t=kestrel-users-7;for" would give "kestrel-users-7".
      std::string token = line.substr(2, line.find(';') - 2);
      phone_.On("shell " + line, A::Ok(answer(token)));
    };
  }
  // com.work.only is left out on purpose, so that a package found for a secondary user alone has
  // to be added by the collection.
  std::vector<adb::Package> Packages() {
    std::vector<adb::Package> list(2);
    list[0].Name = "com.shared";
    list[1].Name = "com.owner.only";
    return list;
  }
};

TEST_F(PackageUsersTest, SaysWhichUsersHaveEachPackage) {
  phone_
      .On("shell pm list users",
          A::Ok("Users:\n\tUserInfo{0:Owner:c13} running\n\tUserInfo{10:Work:1030} running\n"))
      .On("shell dumpsys user", A::Ok("Users:\n  UserInfo{0:Owner:c13} running\n"));
  AnswerListing([](const std::string& t) {
    return t + " user 0\npackage:com.shared\npackage:com.owner.only\n" + t + " end 0\n" + t +
           " user 10\npackage:com.shared\npackage:com.work.only\n" + t + " end 0\n";
  });
  auto list = Packages();
  CollectPackageUsers(acq_, list, true);
  // Two packages went in; the third comes from user 10's listing and is appended after them, which
  // keeps the existing indexes valid.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Users, (std::vector<int64_t>{0, 10}));
  EXPECT_EQ(list[1].Users, (std::vector<int64_t>{0}));
  EXPECT_EQ(list[2].Name, "com.work.only");
  EXPECT_EQ(list[2].Users, (std::vector<int64_t>{10}));
  EXPECT_FALSE(list[2].System.has_value()) << "unknown, not false";
  EXPECT_TRUE(std::filesystem::exists(dir_ / "users.txt"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "dumpsys_user.txt"));
  EXPECT_THAT(testing::ReadFile(dir_ / "user_packages.txt"), HasSubstr(" user 10\n"));
  // Index 2 because the user list and dumpsys user are asked first.
  EXPECT_THAT(phone_.keys[2], HasSubstr("for u in 0 10;")) << "one command for every user";
}

// When one user's listing is missing, no package's users are given: a
// partial list would read as "not installed for that user".
TEST_F(PackageUsersTest, AMissingListingLeavesEveryPackagesUsersUnknown) {
  phone_.On("shell pm list users",
            A::Ok("\tUserInfo{0:Owner:c13} running\n\tUserInfo{10:Work:1030} running\n"));
  // User 0's section is whole, yet user 10's ends with 255, and that one failure must withhold the
  // users of both packages.
  AnswerListing([](const std::string& t) {
    return t + " user 0\npackage:com.shared\n" + t + " end 0\n" + t +
           " user 10\nError: SecurityException\n" + t + " end 255\n";
  });
  auto list = Packages();
  CollectPackageUsers(acq_, list, true);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].Users.has_value());
  EXPECT_FALSE(list[1].Users.has_value());

  // No user list at all: nothing is stored for it, nothing asked further.
  phone_.keys.clear();
  phone_.On("shell pm list users", A::Status(255));
  testing::ScratchDir other;
  // A fresh folder is needed: the first call had a readable user list, so a users.txt in the old
  // folder would prove nothing about this call.
  acq_.store = acquisition::NewFolderStore(other.path());
  CollectPackageUsers(acq_, list, true);
  EXPECT_EQ(phone_.keys, (std::vector<std::string>{"shell pm list users", "shell dumpsys user"}));
  EXPECT_FALSE(std::filesystem::exists(other / "users.txt"));
  EXPECT_FALSE(list[0].Users.has_value());
}

}  // namespace
}  // namespace kestrel::modules
