// Unpacking a backup into the folder store: the tree analysis tools read,
// with the members' times and every file in the ledger; and every member a
// hostile phone might name to leave the folder, or to place a link, is named
// in the record instead.
#include "acquisition/backup_unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/scratch.h"
#include "support/tar_builder.h"

namespace kestrel::acquisition {
namespace {

namespace fs = std::filesystem;
using namespace kestrel::testing::tar;

// Four header lines: magic, version 5, compression 0 and encryption "none". With neither
// compression nor encryption the tar stream follows as it is, so a test can append members
// straight to it.
const std::string kHead = "ANDROID BACKUP\n5\n0\nnone\n";

// The store is kept beside the record because the tests look up the ledger after the unpacker is
// gone.
struct Unpacked {
  BackupContent record;
  std::unique_ptr<Store> store;
};

// Feeds the file in pieces, as a stream would arrive. With the default of 100 bytes the first
// write holds the 24 header bytes and 76 bytes of the first 512-byte tar block, so headers and
// contents are split at odd places.
Unpacked Unpack(const std::string& dir, const std::string& file, size_t chunk = 100) {
  Unpacked u{{}, NewFolderStore(dir)};
  u.record.file = "backup.ab";
  BackupUnpacker unpack(*u.store, "backup", u.record);
  // substr clamps the last piece: 250 bytes go as 100, 100 and 50.
  for (size_t at = 0; at < file.size(); at += chunk) {
    // Write must succeed for refused members and encrypted input too; those are told in the
    // record, not by the return value.
    EXPECT_TRUE(unpack.Write(std::string_view(file).substr(at, chunk)));
  }
  // Only the end of the input shows that a member was cut, so the record is read after Finish.
  unpack.Finish();
  return u;
}

TEST(BackupUnpacker, WritesTheTreeWithTimesAndCountsPerPackage) {
  ::kestrel::testing::ScratchDir dir;
  const std::string sms = "[{\"body\":\"see you at 8\"}]";
  std::string file =
      kHead + Member("apps/com.android.providers.telephony/_manifest", "1\n", 1734000000) +
      Member("apps/com.android.providers.telephony/d_f/000000_sms_backup", sms, 1734380000) +
      Member("apps/com.whatsapp/db/msgstore.db", "SQLite", 1734000001) +
      Member("shared/0/DCIM/a.jpg", "jpg") + End();
  Unpacked u = Unpack(dir.path(), file);
  const std::string sms_path =
      dir / "backup/apps/com.android.providers.telephony/d_f/000000_sms_backup";
  EXPECT_EQ(::kestrel::testing::ReadFile(sms_path), sms);
  struct stat st {};
  ASSERT_EQ(stat(sms_path.c_str(), &st), 0);
  // The file carries the member's time, not the time of unpacking.
  EXPECT_EQ(st.st_mtime, 1734380000);
  EXPECT_TRUE(fs::is_regular_file(dir / "backup/shared/0/DCIM/a.jpg"));
  EXPECT_EQ(u.record.problem, "");
  EXPECT_EQ(u.record.folder, "backup");
  // Four files but three packages, since two of the members belong to the telephony provider.
  EXPECT_EQ(u.record.entries, 4u);
  ASSERT_EQ(u.record.packages.size(), 3u);
  EXPECT_EQ(u.record.packages[0].package, "com.android.providers.telephony");
  EXPECT_EQ(u.record.packages[0].entries, 2u);
  // Bytes count contents only: 2 for "1\n" plus the message, without tar headers or padding.
  EXPECT_EQ(u.record.packages[0].bytes, 2 + sms.size());
  // A member outside apps/ is counted under its first component.
  EXPECT_EQ(u.record.packages[2].package, "shared");
  // Each file is in the ledger with the digest of what was written.
  const LedgerEntry* e =
      u.store->ledger().Find("backup/apps/com.android.providers.telephony/d_f/000000_sms_backup");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->bytes, sms.size());
  EXPECT_EQ(e->sha256.size(), 64u);
  EXPECT_TRUE(u.record.not_unpacked.empty());
}

TEST(BackupUnpacker, HostileMembersAreNamedNotUnpacked) {
  ::kestrel::testing::ScratchDir dir;
  // The folder has to exist, or a write that escaped through "../../../outside/x" would fail for
  // want of a parent and go unnoticed.
  fs::create_directories(dir / "outside");
  // Makes a member that is a header alone, with no content. In tar, type '1' is a hard link, '2' a
  // symbolic link and '6' a FIFO.
  auto typed = [](const std::string& name, char type, const std::string& link = "") {
    HeaderSpec h;
    h.name = name;
    h.type = type;
    h.link = link;
    return Header(h);
  };
  struct Case {
    std::string member, name, reason;
  };
  // Order matters here: the last three cases clash with "apps/p/f/x", which is put in front of
  // them all, and the loop below expects the refusals in this same order.
  const Case cases[] = {
      {Member("/etc/evil", "x"), "/etc/evil", "an absolute name"},
      {Member("apps/p/../../../outside/x", "x"), "apps/p/../../../outside/x",
       "a name with an empty, \".\" or \"..\" component"},
      {Member("apps/p//f/x", "x"), "apps/p//f/x",
       "a name with an empty, \".\" or \"..\" component"},
      {Member("apps/p/f/a\\b", "x"), "apps/p/f/a\\b", "a name that holds a backslash"},
      {Member("apps/p/f/a\nb", "x"), "apps/p/f/a\nb", "a name that holds a control byte"},
      {typed("apps/p/f/link", '2', "/etc/passwd"), "apps/p/f/link",
       "a symbolic link to \"/etc/passwd\": only files and folders are unpacked"},
      {typed("apps/p/f/hard", '1', "apps/p/f/x"), "apps/p/f/hard",
       "a hard link to \"apps/p/f/x\": only files and folders are unpacked"},
      {typed("apps/p/f/fifo", '6'), "apps/p/f/fifo", "a FIFO: only files and folders are unpacked"},
      {Member("apps/p/f/x", "second"), "apps/p/f/x",
       "a second member of this name: the first is kept"},
      {Member("apps/p/f/x/below", "y"), "apps/p/f/x/below",
       "below the file \"apps/p/f/x\" of an earlier member"},
      {Member("apps/p/f", "over a folder"), "apps/p/f", "a file of the name of an earlier folder"},
  };
  std::string file = kHead + Member("apps/p/f/x", "first");
  for (const auto& c : cases) file += c.member;
  file += End();
  // 333 shares no factor with 512, so the pieces end at ever different offsets within the tar
  // blocks.
  Unpacked u = Unpack(dir.path(), file, 333);
  ASSERT_EQ(u.record.not_unpacked.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(u.record.not_unpacked[i].name, cases[i].name);
    EXPECT_EQ(u.record.not_unpacked[i].reason, cases[i].reason);
  }
  EXPECT_EQ(u.record.entries, 1u);
  // Neither the second member of this name nor the one below it changed the file that came first.
  EXPECT_EQ(::kestrel::testing::ReadFile(dir / "backup/apps/p/f/x"), "first");
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
  EXPECT_FALSE(fs::exists("/etc/evil"));
  // Nothing but files and folders, and nothing but below backup/.
  for (auto& e : fs::recursive_directory_iterator(dir.path())) {
    // The iterator does not follow links to folders, and is_symlink asks about the entry itself,
    // so a link would show up here.
    EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_TRUE(e.path().string().starts_with(dir / "backup") ||
                e.path().string().starts_with(dir / "outside"))
        << e.path();
  }
}

TEST(BackupUnpacker, CutOrEncryptedBackupsAreSaid) {
  {
    ::kestrel::testing::ScratchDir dir;
    std::string file = kHead + Member("apps/p/f/a", "whole") + Member("apps/p/f/b", "0123456789");
    // Ten bytes of content fill one padded 512-byte block; dropping that block and giving back 4
    // bytes leaves "0123".
    file.resize(file.size() - 512 + 4);  // b's content cut after 4 bytes
    Unpacked u = Unpack(dir.path(), file);
    EXPECT_EQ(::kestrel::testing::ReadFile(dir / "backup/apps/p/f/b"), "0123");
    ASSERT_EQ(u.record.not_unpacked.size(), 1u);
    EXPECT_EQ(u.record.not_unpacked[0].reason, "cut: 4 of 10 bytes arrived and are kept");
    EXPECT_EQ(u.record.problem, "the tar stream was cut in \"apps/p/f/b\" after 4 of 10 bytes");
    // The cut file counts as an entry although it is listed in not_unpacked as well.
    EXPECT_EQ(u.record.entries, 2u);
  }
  {
    ::kestrel::testing::ScratchDir dir;
    // The encryption line decides: the lines and bytes after it need only be present, as nothing
    // past the header is unpacked.
    Unpacked u = Unpack(
        dir.path(), "ANDROID BACKUP\n5\n1\nAES-256\n1\n2\n3\n4\n5\n" + std::string(2000, '\x01'));
    EXPECT_TRUE(u.record.header_read);
    EXPECT_EQ(u.record.encryption, "AES-256");
    EXPECT_EQ(u.record.problem,
              "the backup is encrypted (AES-256); without its password it is stored as "
              "backup.ab, not unpacked");
    EXPECT_EQ(u.record.folder, "");
    EXPECT_FALSE(fs::exists(dir / "backup"));
  }
  {
    // No package had data: the header and the end blocks only.
    ::kestrel::testing::ScratchDir dir;
    // An empty backup is a valid one, so no problem is recorded.
    Unpacked u = Unpack(dir.path(), kHead + End());
    EXPECT_EQ(u.record.problem, "");
    EXPECT_EQ(u.record.entries, 0u);
    EXPECT_TRUE(u.record.packages.empty());
  }
}

}  // namespace
}  // namespace kestrel::acquisition
