#include "assets/assets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/scratch.h"

namespace kestrel::assets {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the creation mask for the life of the object.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DeployAssets, WritesWholeExecutablesAndLeavesExistingFilesAlone) {
  ScratchDir dir;
  WriteFile(dir / "adb", "somebody else's adb");
  ASSERT_EQ(::chmod((dir / "adb").c_str(), 0600), 0);
  const std::string big(3 << 20, 'x');  // more than one write's worth
  const std::vector<Asset> list = {{"adb", "carried"}, {"helper", big}, {"empty", ""}};

  Umask mask(077);
  Deployment run;
  ASSERT_TRUE(run.DeployTo(list, dir.path()).has_value());

  EXPECT_EQ(ReadFile(dir / "adb"), "somebody else's adb");
  EXPECT_EQ(Mode(dir / "adb"), 0600u);
  EXPECT_EQ(ReadFile(dir / "helper"), big);
  EXPECT_EQ(Mode(dir / "helper"), 0755u);  // the mask does not narrow it
  EXPECT_EQ(ReadFile(dir / "empty"), "");
  EXPECT_EQ(Mode(dir / "empty"), 0755u);
  // No temporary name is left beside them.
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"adb", "helper", "empty"}));

  ASSERT_TRUE(run.CleanIn(list, dir.path()).has_value());
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"adb"}));
}

TEST(DeployAssets, ExistingEntryOfAnyKindIsNotReplaced) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "adb");
  std::filesystem::create_symlink("missing-target", dir / "tool");  // a dangling link
  ASSERT_TRUE(Deployment().DeployTo({{"adb", "a"}, {"tool", "t"}}, dir.path()).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "adb"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "tool"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing-target"));
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"adb", "tool"}));
}

TEST(DeployAssets, FailedWriteLeavesNothingBehind) {
  ScratchDir dir;
  // A file size limit makes the write fail part-way, as a full disk would.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old;
  limit.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Deployment run;
  auto s = run.DeployTo({{"adb", std::string(100000, 'x')}}, dir.path());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "write " + (dir / "adb") + ": file too large");
  EXPECT_TRUE(Names(dir.path()).empty());
  // Nothing was deployed, so there is nothing to clean.
  EXPECT_TRUE(run.CleanIn({{"adb", ""}}, dir.path()).has_value());
}

TEST(DeployAssets, FolderNobodyCanWriteIsSkipped) {
  // Not even root creates files in /proc.
  EXPECT_TRUE(Deployment().DeployTo({{"kestrel-test-asset", "x"}}, "/proc").has_value());
  EXPECT_FALSE(std::filesystem::exists("/proc/kestrel-test-asset"));
}

}  // namespace
}  // namespace kestrel::assets
