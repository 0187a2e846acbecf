// The adb server shared by several runs: the lock, the runtime folder that
// holds it, and the client's use of it at start and end.
#include "platform/lock.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "adb/adb.h"
#include "log/logger.h"
#include "support/fake_adb.h"
#include "support/fake_device.h"

namespace kestrel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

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
  // A private folder for the lock files (XDG_RUNTIME_DIR) for this test.
  void UseRunFolder() {
    fs::create_directory(dir_ + "/run");
    fs::permissions(dir_ + "/run", fs::perms(0700));
    xdg_.emplace("XDG_RUNTIME_DIR", dir_ + "/run");
  }
  // The fake adb first on PATH, and a private folder for the lock files.
  void UseFakeAdb() {
    fs::create_directory(dir_ + "/bin");
    fs::create_symlink(FAKE_ADB, dir_ + "/bin/adb");
    path_.emplace("PATH", dir_ + "/bin:/usr/bin:/bin");
    UseRunFolder();
  }
  std::string dir_;

 private:
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> xdg_;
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
  UseFakeAdb();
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
    auto first = adb::ADB::New(adb::DefaultRunner());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(kills(), 0);
    first->KillServerIfAlone();
    EXPECT_EQ(kills(), 0);

    // A run on port 5100 is alone on its server.
    ScopedEnv port2("ANDROID_ADB_SERVER_PORT", "5100");
    auto elsewhere = adb::ADB::New(adb::DefaultRunner());
    ASSERT_TRUE(elsewhere.has_value());
    EXPECT_EQ(kills(), 1);
  }

  // Alone: restarted at start; a second run joining meanwhile keeps the
  // first from stopping it; once that one is gone, the end stops it.
  auto alone = adb::ADB::New(adb::DefaultRunner());
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(kills(), 1);
  {
    auto joined = adb::ADB::New(adb::DefaultRunner());
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(kills(), 0);
    alone->KillServerIfAlone();
    EXPECT_EQ(kills(), 0);
    joined->KillServerIfAlone();
    EXPECT_EQ(kills(), 1);
  }
}

// How other runs find the lock at `path` held: "alone", "shared" or "free".
std::string HeldAs(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "free";
  std::string held = "free";
  for (short probe : {F_RDLCK, F_WRLCK}) {
    struct flock fl {};
    fl.l_type = probe;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0) {
      held = "error";
      break;
    }
    if (fl.l_type == F_WRLCK) {
      held = "alone";
      break;
    }
    if (fl.l_type == F_RDLCK) held = "shared";
  }
  close(fd);
  return held;
}

// The DEBUG lines that the process-wide logger prints while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    log::Get().SetConsole([this](std::string_view s) { text += s; }, false);
    log::SetLogLevel(log::Level::kDebug);
  }
  ~DebugCapture() {
    log::SetLogLevel(log::Level::kInfo);
    log::Get().SetConsole(nullptr, false);
  }
  std::string text;
};

// The server is started before anyone else may use it: the run that is alone
// on it restarts it while it still holds the lock alone, so a run starting
// meanwhile waits instead of racing it to start a server of its own. A run
// that joins starts it too (a no-op while it runs), in case the last run
// stopped it while this one waited.
TEST_F(LockTest, ServerStartsWhileTheRestartingRunHoldsTheLockAlone) {
  UseRunFolder();
  ScopedEnv port("ANDROID_ADB_SERVER_PORT", "5101");
  const std::string lock_path = dir_ + "/run/kestrel-adb-5101.lock";

  testing::FakeDevice device;
  device.On("kill-server", testing::FakeDevice::Ok(""))
      .On("start-server", testing::FakeDevice::Ok(""))
      .On("devices", testing::FakeDevice::Ok("List of devices attached\n"));
  std::vector<std::string> seen;
  device.on_run = [&](const std::vector<std::string>& argv) {
    seen.push_back(argv.back() + ":" + HeldAs(lock_path));
  };

  auto alone = adb::ADB::New(device);
  ASSERT_TRUE(alone.has_value()) << alone.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"kill-server:alone", "start-server:alone",
                                            "devices:shared"}));

  seen.clear();
  auto joined = adb::ADB::New(device);
  ASSERT_TRUE(joined.has_value()) << joined.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"start-server:shared", "devices:shared"}));
  joined->KillServerIfAlone();
  alone->KillServerIfAlone();
}

// The first command of a run that meets a server being started by another
// client tries again, for a bounded time, with a DEBUG line each time; any
// other failure ends the start at once.
TEST_F(LockTest, StartTriesAgainWhileAnotherClientStartsTheServer) {
  UseFakeAdb();
  ScopedEnv port("ANDROID_ADB_SERVER_PORT", "5102");
  adb::ADB::SetServerStartWait(std::chrono::milliseconds(1000));

  // What adb 1.0.41 prints (on standard error) when another client's server
  // took the port first.
  const std::string collided = R"(
    printf '* daemon not running; starting now at tcp:5102\n' >&2
    printf 'ADB server didn'\''t ACK\n' >&2
    printf 'adb F 12-18 02:39:05  7236  7236 main.cpp:144] could not install *smartsocket* listener: Address already in use\n' >&2
    printf '* failed to start daemon\nadb: failed to check server version: cannot connect to daemon\n' >&2
    exit 1)";
  struct Case {
    std::string name;
    int collisions;  // start-server attempts that collide before it works; -1: all
    std::string other_failure;
    int want_starts;  // start-server calls; 0: at least two
    std::string want_error;
  };
  const Case cases[] = {
      {"once", 1, "", 2, ""},
      {"always", -1, "", 0, "failed to use the adb executable: exit status 1"},
      {"other failure", 0, "echo 'adb: usage: unknown command start-server' >&2; exit 1", 1,
       "failed to use the adb executable: exit status 1"},
  };
  for (const auto& c : cases) {
    testing::FakeAdb fake;
    fake.Scenario(R"(case "$key" in
      start-server)
        n=$(cat "$FAKE_ADB_DIR/n" 2>/dev/null || echo 0); echo $((n+1)) > "$FAKE_ADB_DIR/n"
        if [ )" + std::to_string(c.collisions) +
                  R"( -lt 0 ] || [ $n -lt )" + std::to_string(c.collisions) + R"( ]; then )" +
                  collided + R"(
        fi
        )" + c.other_failure +
                  R"(;;
      devices) printf 'List of devices attached\n';;
    esac)");
    DebugCapture console;
    auto started_at = std::chrono::steady_clock::now();
    auto handle = adb::ADB::New(adb::DefaultRunner());
    auto took = std::chrono::steady_clock::now() - started_at;
    int starts = 0;
    for (const auto& call : fake.Calls())
      starts += call == std::vector<std::string>{"start-server"};
    if (c.want_starts > 0) {
      EXPECT_EQ(starts, c.want_starts) << c.name;
    } else {
      EXPECT_GE(starts, 2) << c.name;
      EXPECT_LT(took, std::chrono::seconds(5)) << c.name;
    }
    if (c.want_error.empty()) {
      ASSERT_TRUE(handle.has_value()) << c.name << ": " << handle.error().message();
      EXPECT_EQ(fake.Calls().back(), std::vector<std::string>{"devices"}) << c.name;
      handle->KillServerIfAlone();
    } else {
      ASSERT_FALSE(handle.has_value()) << c.name;
      EXPECT_EQ(handle.error().message(), c.want_error) << c.name;
    }
    if (c.collisions != 0) {
      EXPECT_THAT(console.text,
                  HasSubstr("DEBUG: The adb server is being started by another client (adb F "
                            "12-18 02:39:05  7236  7236 main.cpp:144] could not install "
                            "*smartsocket* listener: Address already in use); trying again in "
                            "100 ms"))
          << c.name;
    } else {
      EXPECT_THAT(console.text, Not(HasSubstr("trying again"))) << c.name;
    }
  }
  adb::ADB::SetServerStartWait(std::chrono::seconds(20));
}

}  // namespace
}  // namespace kestrel::platform
