/*
 * Checks the file layer against a real file system, in scratch folders, with real descriptors,
 * permissions and process limits. Path tests are purely textual; the others perform an operation
 * and then look at the disk separately to see what it left behind. Failures are compared by full
 * message as well as by code, so the wording is part of the contract. Several tests change state
 * of the whole process, such as the umask or the file size limit, and must put it back before
 * other code depends on it.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "support/scratch.h"

namespace kestrel::platform {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// Drops the value and keeps the error, so that results of different types fit in one table of
// cases.
template <typename T>
Status StatusOf(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

TEST(CleanPath, CleansLexically) {
  // No link is resolved and no path has to exist. Above the root there is nothing to climb to, so
  // "/../a" becomes "/a", while a relative "../a" keeps its dots; a path that cancels out becomes
  // ".".
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},        {"a//b", "a/b"}, {"a/./b/", "a/b"}, {"a/b/../c", "a/c"},
      {"../a", "../a"}, {"/../a", "/a"}, {"a/..", "."},     {"/", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
}

TEST(JoinPath, JoinsAndCleans) {
  // Two empty parts stay empty instead of becoming ".", unlike CleanPath(""). Cleaning runs over
  // the joined text, so the second part can climb out of the first: "./a//" and "../b" give "b".
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"", "", ""},
      {"", "key.txt", "key.txt"},
      {"dir/", "key.txt", "dir/key.txt"},
      {"/", "adb", "/adb"},
      {"a", "", "a"},
      {"./a//", "../b", "b"},
  };
  for (const auto& [a, b, out] : cases) EXPECT_EQ(JoinPath(a, b), out) << a << " + " << b;
}

TEST(WriteAll, DeliversEveryByteThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string data(1 << 20, 'k');  // far more than a pipe holds at once
  std::string got;
  // The reader has to run at the same time: with nobody draining the pipe, the write of 1,048,576
  // bytes would block for good once the pipe is full.
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  // The write end is closed before the join because read returns 0 only when no writer is left; in
  // the other order both threads would wait forever.
  EXPECT_TRUE(WriteAll(fds[1], data, "pipe").has_value());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAll, FailureIsWordedWithTheName) {
  auto s = WriteAll(-1, "x", "the sink");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "write the sink: bad file descriptor");
  EXPECT_EQ(s.error().code(), std::errc::bad_file_descriptor);
}

TEST(RenameNoReplace, MovesOnlyOntoAFreeName) {
  ScratchDir dir;
  WriteFile(dir / "from", "new");
  WriteFile(dir / "taken", "old");

  // A refusal must leave both files as they were, so source and target are each read back.
  auto refused = RenameNoReplace(dir / "from", dir / "taken");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "rename " + (dir / "from") + " " + (dir / "taken") + ": file exists");
  EXPECT_EQ(testing::ReadFile(dir / "taken"), "old");
  EXPECT_EQ(testing::ReadFile(dir / "from"), "new");

  ASSERT_TRUE(RenameNoReplace(dir / "from", dir / "free").has_value());
  EXPECT_EQ(testing::ReadFile(dir / "free"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir / "from"));
}

// Holds every file this process writes to at most `bytes` (writes past it
// fail with "file too large"), until destroyed.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // test can inspect.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    // Lowers the soft limit alone; the hard limit stays, so an unprivileged process can raise the
    // soft one again in the destructor.
    l.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  // The limit goes back first, while the signal is still ignored, so no write can meet the low
  // limit with the old handler in place.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

// A file written whole takes its name only when every byte is on the disk:
// a cut write leaves the name free and the bytes under "<name>.partial".
TEST(WriteWholeFile, TheNameHoldsOnlyAWholeFile) {
  ScratchDir dir;
  ASSERT_TRUE(WriteWholeFile(dir / "list", "a line\n", 0640).has_value());
  EXPECT_EQ(testing::ReadFile(dir / "list"), "a line\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "list.partial"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "list").c_str(), &st), 0);
  // The umask can be read only by setting it, hence the swap and the immediate restore. The
  // requested mode is subject to it: under a umask of 077, 0640 would come out as 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640 & ~mask);

  // An existing file of the name is never replaced.
  auto taken = WriteWholeFile(dir / "list", "other\n", 0640);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(testing::ReadFile(dir / "list"), "a line\n");

  std::string big(64 * 1024, 'x');
  Status cut;
  {
    // The limit covers this one call; its scope ends before the checks, whose own output could
    // otherwise hit it. Of the 65,536 bytes the first 4,096 reach the disk.
    FileSizeLimit limit(4096);
    cut = WriteWholeFile(dir / "big", big, 0640);
  }
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code(), std::errc::file_too_large) << cut.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir / "big"));
  EXPECT_EQ(testing::ReadFile(dir / "big.partial"), big.substr(0, 4096));
}

TEST(CreateTemp, CreatesNewFilesWithTheExactMode) {
  ScratchDir dir;
  // A umask of 077 would cut 0755 down to 0700, so the mode check below passes only if CreateTemp
  // sets the mode regardless of it. The old mask returns before the first assertion, which could
  // leave the test early.
  mode_t old = ::umask(077);
  auto a = File::CreateTemp(dir.path(), ".x-", 0755);
  auto b = File::CreateTemp(dir.path(), ".x-", 0755);
  ::umask(old);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_NE(a->path(), b->path());
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(a->path().rfind(dir / ".x-", 0), 0u) << a->path();
  struct stat st {};
  ASSERT_EQ(::stat(a->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto missing = File::CreateTemp(dir / "no-such-folder", "t-", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().IsNotFound()) << missing.error().message();
}

TEST(Files, ErrorsCarryTheOperationThePathAndTheCode) {
  ScratchDir dir;
  const std::string missing = dir / "missing";
  struct Case {
    Status status;
    std::string message;
  };
  const Case cases[] = {
      {StatusOf(Stat(missing)), "stat " + missing + ": no such file or directory"},
      {StatusOf(Lstat(missing)), "lstat " + missing + ": no such file or directory"},
      {StatusOf(ReadFile(missing)), "open " + missing + ": no such file or directory"},
      {Chmod(missing, 0600), "chmod " + missing + ": no such file or directory"},
      {Remove(missing), "remove " + missing + ": no such file or directory"},
      {SyncFileSystem(missing), "sync " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.message;
    EXPECT_EQ(c.status.error().message(), c.message);
    EXPECT_TRUE(c.status.error().IsNotFound()) << c.message;
  }
  // Unlike Remove above, RemoveAll treats a path that is already gone as success.
  EXPECT_TRUE(RemoveAll(missing).has_value());
  EXPECT_TRUE(SyncFileSystem(dir.path()).has_value());
}

TEST(Files, MakeDirMakesOneFolder) {
  ScratchDir dir;
  ASSERT_TRUE(MakeDir(dir / "new", 0755).has_value());
  auto again = MakeDir(dir / "new", 0755);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "mkdir " + (dir / "new") + ": file exists");
  auto nested = MakeDir(dir / "a/b", 0755);  // parents are not made
  ASSERT_FALSE(nested.has_value());
  EXPECT_TRUE(nested.error().IsNotFound());
}

TEST(Files, RemoveAllTakesATreeAndReportsWhatItCannotRemove) {
  ScratchDir dir;
  std::filesystem::create_directories(dir / "tree/sub");
  WriteFile(dir / "tree/sub/f", "x");
  ASSERT_TRUE(RemoveAll(dir / "tree").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));

  // The skip comes after the plain tree case, so that part is still checked for root, whom folder
  // permissions do not stop.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes from any folder";
  std::filesystem::create_directories(dir / "locked/sub");
  // Without write permission on "locked" its entry "sub" cannot be removed. The error names the
  // path that was passed in, and the mode is restored before the assertions so the folder can be
  // deleted afterwards.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
  auto s = RemoveAll(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0700);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "remove " + (dir / "locked") + ": permission denied");
}

TEST(Files, ReadFileAndReadAt) {
  ScratchDir dir;
  std::string data(200000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values before repeating, zero bytes and line
  // ends included, so a read that treats the file as text would show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  WriteFile(dir / "f", data);
  auto whole = ReadFile(dir / "f");
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, data);

  auto f = File::Open(dir / "f", O_RDONLY);
  ASSERT_TRUE(f.has_value());
  char buf[5];
  auto n = f->ReadAt(buf, sizeof buf, 1000);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), data.substr(1000, 5));
  // Reading exactly at the end is no error: it succeeds with 0 bytes.
  auto end = f->ReadAt(buf, sizeof buf, data.size());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
  auto st = f->Stat();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(static_cast<size_t>(st->st_size), data.size());
}

}  // namespace
}  // namespace kestrel::platform
