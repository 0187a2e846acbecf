// Several phones acquired at once on one workstation: concurrent runs of
// kestrel that share one adb server (one ANDROID_ADB_SERVER_PORT). No run may
// stop the server while another still uses it, at its start or at its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using devsim_test::Devsim;
using devsim_test::Names;
using devsim_test::ReadFile;
using devsim_test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// What a run holds when the examiner answers no backup, no Intrusion Logs
// and no APK copies.
const std::vector<std::string> kNormalFiles = {"SHA256SUMS",
                                               "acquisition.json",
                                               "apks",
                                               "appops.txt",
                                               "bugreport.zip",
                                               "case.jsonld",
                                               "command.log",
                                               "device_state_end.txt",
                                               "device_state_start.txt",
                                               "dumpsys.txt",
                                               "dumpsys_user.txt",
                                               "env.txt",
                                               "files.json",
                                               "getprop.txt",
                                               "hashes.csv",
                                               "intrusion_logs",
                                               "logcat.txt",
                                               "logcat_old.txt",
                                               "logs",
                                               "mounts.json",
                                               "packages.json",
                                               "processes.json",
                                               "providers",
                                               "root_binaries.json",
                                               "run.json",
                                               "selinux.txt",
                                               "services.txt",
                                               "settings_global.txt",
                                               "settings_secure.txt",
                                               "settings_system.txt",
                                               "tmp",
                                               "usagestats.txt",
                                               "user_packages.txt",
                                               "users.txt"};

// Waits until `path` holds `text` (or the time is up).
bool WaitFor(const std::string& path, const std::string& text, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// N phones, N runs on one adb server port. Each run starts while the one
// before it is collecting, so a start-up restart of the server would cut the
// runs already going, and the first runs end while the later ones still
// collect.
void AcquireAtOnce(int n) {
  std::vector<std::unique_ptr<Devsim>> phones;
  for (int i = 0; i < n; ++i) {
    phones.push_back(std::make_unique<Devsim>(std::vector<std::string>{"--set", "fault.delay=40"}));
    ASSERT_TRUE(phones.back()->ok());
  }
  TempDir home, tmp, runtime, work;
  const std::string port = std::to_string(devsim_test::FreePort());
  const std::vector<std::string> env = {"ANDROID_ADB_SERVER_PORT=" + port, "HOME=" + home.path(),
                                        "TMPDIR=" + tmp.path(),
                                        "XDG_RUNTIME_DIR=" + runtime.path()};

  std::vector<devsim_test::Result> results(n);
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i) {
    std::string name = "case-" + std::to_string(i);
    runs.emplace_back([&, i, name] {
      results[i] = devsim_test::RunCommand({KESTREL_EXE, "-c", phones[i]->serial(), "-o", name},
                                           work.path(), 240, env, "3\n2\n3\n");
    });
    EXPECT_TRUE(
        WaitFor(work.path() + "/" + name + "/command.log", "Collecting device properties", 120))
        << name;
  }
  for (auto& t : runs) t.join();
  devsim_test::RunCommand({"adb", "kill-server"}, "", 20, env);

  for (int i = 0; i < n; ++i) {
    std::string acq = work.path() + "/case-" + std::to_string(i);
    const auto& r = results[i];
    EXPECT_EQ(r.status, 0) << i << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Acquisition completed.")) << i;
    EXPECT_THAT(r.out, Not(HasSubstr("ERROR"))) << i << r.out;
    EXPECT_EQ(Names(acq), kNormalFiles) << i;
    EXPECT_GT(fs::file_size(acq + "/logcat.txt"), 0u) << i;
    EXPECT_THAT(ReadFile(acq + "/getprop.txt"), HasSubstr("[ro.product.cpu.abi]: [arm64-v8a]"))
        << i;
    // Each run selected its own phone.
    EXPECT_THAT(r.out, HasSubstr("ADB connect output: connected to " + phones[i]->serial())) << i;
  }
}

TEST(Concurrent, TwoRunsShareOneAdbServer) { AcquireAtOnce(2); }

// A lab starting eight acquisitions in the same instant: one run restarts the
// server, the others must not fail because their first adb command meets a
// server that is just being started. One short module each keeps the test
// about the start and the end.
TEST(Concurrent, EightRunsStartTogetherOnOneAdbServer) {
  constexpr int n = 8;
  std::vector<std::unique_ptr<Devsim>> phones;
  for (int i = 0; i < n; ++i) {
    phones.push_back(std::make_unique<Devsim>());
    ASSERT_TRUE(phones.back()->ok());
  }
  TempDir home, tmp, runtime, work;
  const std::string port = std::to_string(devsim_test::FreePort());
  const std::vector<std::string> env = {"ANDROID_ADB_SERVER_PORT=" + port, "HOME=" + home.path(),
                                        "TMPDIR=" + tmp.path(),
                                        "XDG_RUNTIME_DIR=" + runtime.path()};
  // A server left over from elsewhere on this port, so that the run that is
  // alone on it has one to restart.
  devsim_test::RunCommand({"adb", "start-server"}, "", 20, env);

  std::vector<devsim_test::Result> results(n);
  std::vector<std::thread> runs;
  for (int i = 0; i < n; ++i) {
    runs.emplace_back([&, i] {
      results[i] = devsim_test::RunCommand({KESTREL_EXE, "-c", phones[i]->serial(), "-m", "getprop",
                                            "-o", "case-" + std::to_string(i)},
                                           work.path(), 120, env);
    });
  }
  for (auto& t : runs) t.join();
  devsim_test::RunCommand({"adb", "kill-server"}, "", 20, env);

  for (int i = 0; i < n; ++i) {
    std::string acq = work.path() + "/case-" + std::to_string(i);
    const auto& r = results[i];
    EXPECT_EQ(r.status, 0) << i << r.out << r.err;
    if (r.status != 0) continue;
    EXPECT_THAT(r.out, HasSubstr("ADB connect output: connected to " + phones[i]->serial())) << i;
    EXPECT_THAT(r.out, HasSubstr("Acquisition completed.")) << i;
    EXPECT_THAT(ReadFile(acq + "/getprop.txt"), HasSubstr("[ro.product.cpu.abi]: [arm64-v8a]"))
        << i;
  }
}

TEST(Concurrent, FourRunsShareOneAdbServer) { AcquireAtOnce(4); }

}  // namespace

namespace {

// Two runs against one phone would share its scratch names (the bug report's
// among them) and the one would remove what the other still reads: the
// second run is refused at its start, before it touches the phone, and the
// first goes on unharmed.
TEST(Concurrent, ASecondRunAgainstTheSamePhoneIsRefused) {
  Devsim phone({"--set", "fault.delay=40"});
  ASSERT_TRUE(phone.ok());
  TempDir home, tmp, runtime, work;
  const std::string port = std::to_string(devsim_test::FreePort());
  const std::vector<std::string> env = {"ANDROID_ADB_SERVER_PORT=" + port, "HOME=" + home.path(),
                                        "TMPDIR=" + tmp.path(),
                                        "XDG_RUNTIME_DIR=" + runtime.path()};
  devsim_test::Result first;
  std::thread run([&] {
    first = devsim_test::RunCommand({KESTREL_EXE, "-c", phone.serial(), "-o", "first"}, work.path(),
                                    240, env, "3\n2\n3\n");
  });
  ASSERT_TRUE(WaitFor(work.path() + "/first/command.log", "Collecting device properties", 120));
  auto second = devsim_test::RunCommand(
      {KESTREL_EXE, "-c", phone.serial(), "-m", "getprop", "-o", "second"}, work.path(), 120, env);
  run.join();
  devsim_test::RunCommand({"adb", "kill-server"}, "", 20, env);

  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_THAT(second.out,
              HasSubstr("Another run of kestrel is acquiring the phone " + phone.serial()));
  EXPECT_FALSE(fs::exists(work.path() + "/second/getprop.txt"));
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("Acquisition completed."));
  EXPECT_THAT(first.out, Not(HasSubstr("ERROR"))) << first.out;
}

}  // namespace
