// Device output far larger than anything the workstation holds in memory,
// through the real adb client and the simulated phone: kept whole, with its
// digest in the hash list; what must be parsed beyond its limit is kept as
// it came and the module says plainly why it was not parsed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "devsim_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace devsim_test;
using ::testing::HasSubstr;

// What the simulated phone prints for TOOL.bytes=N: 64-byte lines "TOOL
// filler" padded with dots, the last one cut at N.
std::string Filler(const std::string& tool, size_t n) {
  std::string line = tool + " filler";
  line.resize(63, '.');
  line += '\n';
  std::string out;
  out.reserve(n + line.size());
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

// The digest that the hash list gives for `name` ("" when it is not listed).
std::string Listed(const std::string& hashes, const std::string& name) {
  auto at = hashes.find(name + ",");
  if (at == std::string::npos) return "";
  return hashes.substr(at + name.size() + 1, 64);
}

// One run of `module` into c/ below a folder of its own.
struct ModuleRun {
  Result result;
  TempDir work;
};

void RunModule(Devsim& phone, const std::string& module, ModuleRun& run) {
  KestrelRun kestrel;
  kestrel.timeout_s = 300;
  run.result = kestrel(phone, {"-m", module, "-o", "c"}, run.work.path());
}

TEST(BoundedOutput, HugeDumpIsStoredWholeWithItsDigest) {
  const size_t n = size_t{48} << 20;
  Devsim phone({"--set", "dumpsys.bytes=48m"});
  ASSERT_TRUE(phone.ok());
  ModuleRun run;
  RunModule(phone, "dumpsys", run);
  ASSERT_EQ(run.result.status, 0) << run.result.out;
  EXPECT_THAT(run.result.out, ::testing::Not(HasSubstr("ERROR")));
  const std::string dir = run.work.path() + "/c/";
  // The last line ends with its line feed, which the trim takes off.
  std::string expected = Filler("dumpsys", n);
  expected.pop_back();
  EXPECT_EQ(fs::file_size(dir + "dumpsys.txt"), expected.size());
  EXPECT_TRUE(ReadFile(dir + "dumpsys.txt") == expected);
  std::string sum = Sha256Sum(dir + "dumpsys.txt");
  EXPECT_EQ(Listed(ReadFile(dir + "hashes.csv"), "c/dumpsys.txt"), sum);
}

TEST(BoundedOutput, MountTableBeyondTheLimitIsKeptAndNotParsed) {
  const size_t n = (size_t{20} << 20) + 5;  // the last line cut in its middle
  Devsim phone({"--set", "mount.bytes=" + std::to_string(n)});
  ASSERT_TRUE(phone.ok());
  ModuleRun run;
  RunModule(phone, "mounts", run);
  ASSERT_EQ(run.result.status, 0) << run.result.out;
  EXPECT_THAT(run.result.out,
              HasSubstr("ERROR: failed to run module mounts: failed to collect mount information: "
                        "output of `mount` exceeds 16 MiB; not parsed; kept whole in mount.txt\n"));
  const std::string dir = run.work.path() + "/c/";
  EXPECT_TRUE(ReadFile(dir + "mount.txt") == Filler("mount", n));
  std::string hashes = ReadFile(dir + "hashes.csv");
  EXPECT_EQ(Listed(hashes, "c/mount.txt"), Sha256Sum(dir + "mount.txt"));
  // The other source is parsed as before.
  EXPECT_THAT(ReadFile(dir + "mounts.json"), HasSubstr("proc"));
  EXPECT_FALSE(Listed(hashes, "c/mounts.json").empty());
}

// A fixed-purpose command whose answer never ends is stopped at its bound;
// the module is incomplete, with what came up to it.
TEST(BoundedOutput, EndlessGetenforceIsStoppedAtItsBound) {
  Devsim phone({"--set", "getenforce=endless"});
  ASSERT_TRUE(phone.ok());
  ModuleRun run;
  auto start = std::chrono::steady_clock::now();
  RunModule(phone, "selinux", run);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(run.result.status, 0) << run.result.out;
  EXPECT_THAT(run.result.out,
              HasSubstr("ERROR: failed to run module selinux: output of `getenforce` exceeds 64 "
                        "KiB; stopped there, the first 64 KiB kept\n"));
  const std::string dir = run.work.path() + "/c/";
  std::string kept = ReadFile(dir + "selinux.txt");
  EXPECT_LE(kept.size(), size_t{64} << 10);
  EXPECT_TRUE(kept.starts_with("Enforcing\nEnforcing\n"));
  EXPECT_THAT(ReadFile(dir + "run.json"), HasSubstr("\"status\": \"incomplete\""));
  EXPECT_LT(seconds, 60);
  std::printf("endless getenforce: the run took %.1f s, %zu bytes kept\n", seconds, kept.size());
}

// One oversized property costs only itself: the other identity values are
// read, the long one is cut at its bound, and both the console and
// run.json say so.
TEST(BoundedOutput, OneHugePropertyIsCutAndSaid) {
  Devsim phone({"--set", "model.bytes=102400"});
  ASSERT_TRUE(phone.ok());
  ModuleRun run;
  RunModule(phone, "selinux", run);
  ASSERT_EQ(run.result.status, 0) << run.result.out;
  EXPECT_THAT(run.result.out, HasSubstr("Device: Google " + std::string(4096, 'M') +
                                        " (serial "));
  EXPECT_THAT(run.result.out, HasSubstr("), Android 15\n"));
  EXPECT_THAT(run.result.out,
              HasSubstr("WARNING: device identity: ro.product.model is 102400 bytes long; its "
                        "first 4096 bytes are kept"));
  std::string record = ReadFile(run.work.path() + "/c/run.json");
  EXPECT_THAT(record, HasSubstr("\"model\": \"" + std::string(4096, 'M') + "\""));
  EXPECT_THAT(record, HasSubstr("\"android_version\": \"15\""));
  EXPECT_THAT(record, HasSubstr("ro.product.model is 102400 bytes long"));
}

}  // namespace
