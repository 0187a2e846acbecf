// The adb server shared by several runs: the lock, the runtime folder that
// holds it, and the client's use of it at start and end.
#include "platform/lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "adb/adb.h"
#include "support/fake_adb.h"

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lock-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(LockTest, SharedHoldersKeepOthersFromHoldingItAlone) {
  std::string path = dir_ + "/adb.lock";
  auto a = SharedLock::Open(path);
  auto b = SharedLock::Open(path);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

  // Alone first, then shared: another holder may share it at once but not
  // have it alone.
  EXPECT_EQ(a->TryAlone(), true);
  EXPECT_EQ(b->TryAlone(), false);
  ASSERT_TRUE(a->Share().has_value());
  ASSERT_TRUE(b->Share().has_value());
  EXPECT_EQ(a->TryAlone(), false);
  EXPECT_EQ(b->TryAlone(), false);

  // A failed attempt keeps the shared hold: a third opener still cannot
  // have it alone while b holds it.
  a->Unlock();
  auto c = SharedLock::Open(path);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->TryAlone(), false);
  b->Unlock();
  EXPECT_EQ(c->TryAlone(), true);
}

TEST_F(LockTest, NeverFollowsALink) {
  std::string target = dir_ + "/elsewhere";
  fs::create_symlink(target, dir_ + "/adb.lock");
  auto lock = SharedLock::Open(dir_ + "/adb.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_THAT(lock.error().message(), HasSubstr("open " + dir_ + "/adb.lock: "));
  EXPECT_FALSE(fs::exists(target));

  fs::create_directory(dir_ + "/folder");
  EXPECT_FALSE(SharedLock::Open(dir_ + "/folder").has_value());
}

TEST_F(LockTest, RuntimeFolderIsPrivate) {
  std::string fallback = "/tmp/kestrel-" + std::to_string(geteuid());
  std::string own = dir_ + "/run";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  std::string open_to_all = dir_ + "/shared";
  ASSERT_EQ(mkdir(open_to_all.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_to_all.c_str(), 0777), 0);
  fs::create_directory_symlink(own, dir_ + "/link");

  struct Case {
    std::string xdg, want;
  };
  const Case cases[] = {
      {own, own},
      {open_to_all, fallback},
      {dir_ + "/link", fallback},
      {"relative/run", fallback},
      {dir_ + "/missing", fallback},
  };
  for (const auto& c : cases) {
    ScopedEnv env("XDG_RUNTIME_DIR", c.xdg);
    auto folder = RuntimeFolder();
    ASSERT_TRUE(folder.has_value()) << c.xdg << ": " << folder.error().message();
    EXPECT_EQ(*folder, c.want) << c.xdg;
  }
  struct stat st {};
  ASSERT_EQ(lstat(fallback.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

// A run stops the adb server at its start and end only when no other run
// holds the server's lock; a run on another server port is no obstacle.
TEST_F(LockTest, ClientStopsTheServerOnlyWhenAlone) {
  testing::FakeAdb fake;
  fake.Scenario(R"(case "$key" in devices) printf 'List of devices attached\n';; esac)");
  fs::create_directory(dir_ + "/bin");
  fs::create_symlink(FAKE_ADB, dir_ + "/bin/adb");
  fs::create_directory(dir_ + "/run");
  fs::permissions(dir_ + "/run", fs::perms(0700));
  ScopedEnv path("PATH", dir_ + "/bin:/usr/bin:/bin");
  ScopedEnv xdg("XDG_RUNTIME_DIR", dir_ + "/run");
  ScopedEnv port("ANDROID_ADB_SERVER_PORT", "5099");

  auto kills = [&] {
    int n = 0;
    for (const auto& call : fake.Calls()) n += call == std::vector<std::string>{"kill-server"};
    fs::remove(fake.dir() + "/calls");
    return n;
  };

  {
    // Another run holds the server of port 5099.
    auto other = SharedLock::Open(dir_ + "/run/kestrel-adb-5099.lock");
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(other->Share().has_value());
    auto first = adb::ADB::New();
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(kills(), 0);
    first->KillServerIfAlone();
    EXPECT_EQ(kills(), 0);

    // A run on port 5100 is alone on its server.
    ScopedEnv port2("ANDROID_ADB_SERVER_PORT", "5100");
    auto elsewhere = adb::ADB::New();
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(kills(), 1);
  }

  // Alone: restarted at start; a second run joining meanwhile keeps the
  // first from stopping it; once that one is gone, the end stops it.
  auto alone = adb::ADB::New();
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(kills(), 1);
  {
    auto joined = adb::ADB::New();
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(kills(), 0);
    alone->KillServerIfAlone();
    EXPECT_EQ(kills(), 0);
    joined->KillServerIfAlone();
    EXPECT_EQ(kills(), 1);
  }
}

}  // namespace
}  // namespace kestrel::platform
