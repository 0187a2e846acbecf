// SHA256SUMS and its journal: the text sha256sum itself writes and checks,
// for any name, and a journal that always describes what is on disk.
#include "acquisition/checksums.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

#include "crypto/sha256.h"
#include "test_support.h"

namespace kestrel::acquisition {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Sha256Hex(std::string_view data) {
  crypto::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// Runs sha256sum in `dir` with `args`; its output and exit status.
std::pair<std::string, int> Sha256sum(const std::string& dir, const std::string& args) {
  std::string out =
      testing::Output("cd '" + dir + "' && sha256sum " + args + " 2>&1; echo \"rc=$?\"");
  auto at = out.rfind("rc=");
  return {out.substr(0, at), std::stoi(out.substr(at + 3))};
}

// Every name the coreutils text has a rule for, each line compared with what
// sha256sum writes for the same file, and the whole list checked by it.
TEST(Checksums, LinesAreSha256sumsOwnForHostileNames) {
  testing::TempDir dir;
  const std::vector<std::string> names = {"plain.txt",   "a,b.txt",       "q\"uote",
                                          "back\\slash", "line\nfeed",    "cr\rname",
                                          " lead",       "both\\and\nnl", "ü.txt"};
  std::string ours;
  for (size_t i = 0; i < names.size(); ++i) {
    std::string content = "content " + std::to_string(i);
    testing::WriteFile(dir / names[i], content);
    std::string line = ChecksumLine(names[i], Sha256Hex(content));
    ours += line;
    // sha256sum reads the name from a file of names, so any byte passes.
    testing::WriteFile(dir / ".name", names[i]);
    std::string theirs = testing::Output("cd '" + dir.path() +
                                         "' && n=$(cat .name; printf x); sha256sum \"${n%x}\"");
    EXPECT_EQ(line, theirs) << i;
  }
  testing::WriteFile(dir / "SHA256SUMS", ours);
  auto [out, rc] = Sha256sum(dir.path(), "-c --strict SHA256SUMS");
  EXPECT_EQ(rc, 0) << out;

  // A changed byte in any file fails the check.
  testing::WriteFile(dir / "line\nfeed", "changed");
  auto [bad, bad_rc] = Sha256sum(dir.path(), "-c SHA256SUMS");
  EXPECT_EQ(bad_rc, 1) << bad;
  EXPECT_THAT(bad, HasSubstr("\\line\\nfeed: FAILED"));
}

// A folder store with its journal.
struct Folder {
  testing::TempDir dir;
  std::unique_ptr<Store> store = NewFolderStore(dir.path());
  std::string Journal() const { return testing::ReadFile(dir / std::string(kJournalName)); }
};

TEST(Checksums, TheJournalFollowsWhatIsOnDisk) {
  Folder f;
  ASSERT_TRUE(f.store->StartJournal());
  EXPECT_TRUE(fs::exists(f.dir / std::string(kJournalName)));
  EXPECT_EQ(f.Journal(), "");

  ASSERT_TRUE(f.store->SaveString("a.txt", "one"));
  ASSERT_TRUE(f.store->MakeFolder("sub"));
  ASSERT_TRUE(f.store->SaveString("sub/b\nc.txt", "two"));
  EXPECT_EQ(f.Journal(), ChecksumLine("a.txt", Sha256Hex("one")) +
                             ChecksumLine("sub/b\nc.txt", Sha256Hex("two")));

  // Written anew: only the new content is vouched for.
  ASSERT_TRUE(f.store->SaveString("a.txt", "uno"));
  EXPECT_EQ(f.Journal(), ChecksumLine("sub/b\nc.txt", Sha256Hex("two")) +
                             ChecksumLine("a.txt", Sha256Hex("uno")));
  // Removed: no line names it.
  ASSERT_TRUE(f.store->Remove("sub/b\nc.txt"));
  EXPECT_EQ(f.Journal(), ChecksumLine("a.txt", Sha256Hex("uno")));
  auto [out, rc] = Sha256sum(f.dir.path(), "-c --strict SHA256SUMS.journal");
  EXPECT_EQ(rc, 0) << out;

  // A file a child wrote is journalled once settled.
  auto path = f.store->LocalPath("child.bin");
  ASSERT_TRUE(path.has_value());
  testing::WriteFile(*path, "from a child");
  EXPECT_THAT(f.Journal(), Not(HasSubstr("child.bin")));
  f.store->Settle();
  EXPECT_THAT(f.Journal(), HasSubstr(ChecksumLine("child.bin", Sha256Hex("from a child"))));
}

TEST(Checksums, Sha256sumsListsEveryFileOfTheRunButItselfAndGoesLast) {
  Folder f;
  testing::WriteFile(f.dir / "notes.txt", "the examiner's own");
  ASSERT_TRUE(f.store->StartJournal());
  ASSERT_TRUE(f.store->SaveString("z.txt", "last name, first file"));
  ASSERT_TRUE(f.store->SaveString("a,\"b\nc.txt", "hostile"));
  // The log: reserved at the start, complete only when adopted.
  auto log = f.store->Reserve("command.log");
  ASSERT_TRUE(log.has_value());
  testing::WriteFile(*log, "half");
  f.store->Settle();
  EXPECT_THAT(f.Journal(), Not(HasSubstr("command.log"))) << "never hashed half-written";
  testing::WriteFile(*log, "the whole log");
  f.store->Adopt("command.log");
  ASSERT_TRUE(f.store->WriteHashList());
  auto text = f.store->WriteChecksums();
  ASSERT_TRUE(text.has_value()) << text.error().message();

  const std::string sums = testing::ReadFile(f.dir / "SHA256SUMS");
  EXPECT_EQ(sums, *text);
  const LedgerEntry* csv = f.store->ledger().Find("hashes.csv");
  ASSERT_NE(csv, nullptr);
  EXPECT_EQ(sums,
            ChecksumLine("z.txt", Sha256Hex("last name, first file")) +
                ChecksumLine("a,\"b\nc.txt", Sha256Hex("hostile")) +
                ChecksumLine("command.log", Sha256Hex("the whole log")) +
                ChecksumLine("hashes.csv", Sha256Hex(testing::ReadFile(f.dir / "hashes.csv"))))
      << "ledger order";
  EXPECT_THAT(sums, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(sums, Not(HasSubstr("SHA256SUMS")));
  auto [out, rc] = Sha256sum(f.dir.path(), "-c --strict SHA256SUMS");
  EXPECT_EQ(rc, 0) << out;
  EXPECT_FALSE(fs::exists(f.dir / std::string(kJournalName)))
      << "removed once SHA256SUMS is on disk";
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "SHA256SUMS").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // The signature follows it and is never listed in it.
  ASSERT_TRUE(f.store->SaveSignature("-----BEGIN SSH SIGNATURE-----\n"));
  const LedgerEntry* sig = f.store->ledger().Find(std::string(kSignatureName));
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(sig->checksums);
  EXPECT_EQ(ChecksumText(f.store->ledger()), *text);
}

// A module's bytes are what it stored: not the log's growth, not an
// earlier module's file.
TEST(Checksums, BytesSinceAMarkCountOnlyWhatWasWrittenAfterIt) {
  Folder f;
  auto log = f.store->Reserve("command.log");
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(f.store->SaveString("first.txt", "12345"));
  uint64_t mark = f.store->ledger().Mark();
  testing::WriteFile(*log, std::string(1000, 'l'));
  ASSERT_TRUE(f.store->SaveString("second.txt", "123"));
  auto child = f.store->LocalPath("pulled.bin");
  ASSERT_TRUE(child.has_value());
  testing::WriteFile(*child, "1234567");
  f.store->Settle();
  EXPECT_EQ(f.store->ledger().BytesSince(mark), 10u);
  ASSERT_TRUE(f.store->Remove("first.txt"));
  EXPECT_EQ(f.store->ledger().BytesSince(mark), 10u);
}

}  // namespace
}  // namespace kestrel::acquisition

namespace kestrel::acquisition {
namespace {

// In a child: a hash list longer than the file size limit allows; exits 0
// when WriteHashList fails with the write's error and leaves the cut list
// under "hashes.csv.partial".
void WriteHashListPastTheFileSizeLimit() {
  Folder f;
  // Each result is tiny; the list of their long names is not.
  std::string stem(120, 'n');
  for (int i = 0; i < 40; ++i) {
    if (!f.store->SaveString(stem + std::to_string(i), "x")) _exit(2);
  }
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  limit.rlim_cur = limit.rlim_max = 4096;
  ::setrlimit(RLIMIT_FSIZE, &limit);
  auto s = f.store->WriteHashList();
  if (s) _exit(3);
  if (s.error().message().find("failed to write the list of file hashes") == std::string::npos) {
    _exit(4);
  }
  // The cut list never holds the list's name; it is kept, and vouched for,
  // as what it is.
  if (fs::exists(f.dir / "hashes.csv") || !fs::exists(f.dir / "hashes.csv.partial")) _exit(5);
  if (f.store->ledger().Find("hashes.csv.partial") == nullptr) _exit(6);
  _exit(0);
}

// A hash list that cannot be written whole is the hash list step's failure,
// not a success; a file that cannot be made read-only is said at ERROR.
TEST(HashList, AFailedWriteAndAFailedProtectionAreReported) {
  EXPECT_EXIT(WriteHashListPastTheFileSizeLimit(), ::testing::ExitedWithCode(0), "");

  Folder f;
  ASSERT_TRUE(f.store->SaveString("kept.txt", "x"));
  ASSERT_TRUE(f.store->SaveString("swapped.txt", "y"));
  fs::remove(f.dir / "swapped.txt");
  fs::create_symlink(f.dir / "kept.txt", f.dir / "swapped.txt");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(f.store->WriteHashList());
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("ERROR: 1 of the acquisition's files could not be made read-only, "
                             "the first: open " +
                             (f.dir / "swapped.txt")));
  struct stat st {};
  ASSERT_EQ(::stat((f.dir / "kept.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

}  // namespace
}  // namespace kestrel::acquisition
