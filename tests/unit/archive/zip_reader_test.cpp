/*
 * Exercises ZipReader, which reads an archive from front to back, on archives written by
 * ZipStreamWriter, Python's zipfile and zip, and on damaged copies. Except where the caller
 * computes the CRC-32 itself, the bytes go through ReadAll, which calls Next for an entry, Read
 * until it yields 0, and Finish once no entry is left. What it collects is compared with the list
 * that was written or with an exact error message. Several tests address the entries of Sample by
 * index, so its order is part of their meaning.
 */
#include "archive/zip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>

#include "archive/zip_stream_writer.h"
#include "test_data.h"
#include "zip_check.h"

namespace kestrel::archive {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

struct Content {
  std::string name;
  std::string data;
};

// Builds the archive in memory. It uses EXPECT because gtest's ASSERT macros return without a
// value and so do not compile in a function that returns a string.
std::string WriteZip(const std::vector<Content>& contents, ZipOptions options = {}) {
  StringWriter out;
  ZipStreamWriter zip(out, options);
  for (const Content& c : contents) {
    auto entry = zip.CreateEntry(c.name, std::time(nullptr));
    EXPECT_TRUE(entry);
    EXPECT_TRUE((*entry)->Write(c.data));
  }
  // Must come before out.str(): the central directory stands at the end of an archive, after the
  // last entry.
  EXPECT_TRUE(zip.Close());
  return out.str();
}

// Reads a source in pieces of at most `piece` bytes, as a pipe would hand
// them over.
class PieceReader : public Reader {
 public:
  // Keeps only a view, so the bytes must outlive the reader. A `piece` of 0 would look like the
  // end of the input at once.
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t size) override {
    // With 10 bytes left and a piece of 7, successive calls give 7, 3 and then 0, which marks the
    // end.
    const size_t n = std::min({size, piece_, data_.size()});
    data_.copy(buf, n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

// What ReadAll got out of an archive; after an error it still holds the entries finished before
// it.
struct ReadResult {
  std::vector<Content> entries;  // complete and checked
  // Unset only if every entry was read and Finish succeeded too.
  std::optional<std::string> error;
  std::vector<ZipEntry> records;
};

// Reads entry by entry and stops at the first error, from whichever of Next, Read or Finish it
// comes. The message is kept instead of failing the test, since the damage tests expect one.
ReadResult ReadAll(const std::string& zip_bytes, size_t piece = 1 << 20) {
  ReadResult out;
  PieceReader src(zip_bytes, piece);
  ZipReader zip(src);
  std::string buf(100 * 1024, '\0');
  for (;;) {
    auto more = zip.Next();
    if (!more) {
      out.error = more.error().message();
      break;
    }
    // No further entry is not yet success: Finish can still report an error, which would be lost
    // without this call.
    if (!*more) {
      if (auto s = zip.Finish(); !s) out.error = s.error().message();
      break;
    }
    Content c{zip.entry().name, ""};
    bool failed = false;
    for (;;) {
      auto n = zip.Read(buf.data(), buf.size());
      if (!n) {
        out.error = n.error().message();
        failed = true;
        break;
      }
      // Only a 0 completes an entry. A CRC-32 mismatch therefore has to come from Read, or the
      // damaged entry would be counted among the complete ones.
      if (*n == 0) break;
      c.data.append(buf, 0, *n);
    }
    // The inner break leaves just the read loop; the flag carries the failure out here, so the
    // half-read entry is dropped.
    if (failed) break;
    out.entries.push_back(std::move(c));
  }
  out.records = zip.entries();
  return out;
}

// Order counts. The ASSERT leaves only this helper, not the calling test, but keeps the loop from
// indexing past a shorter `got`.
void ExpectSame(const std::vector<Content>& got, const std::vector<Content>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    // Compared as a bool so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(got[i].data == want[i].data) << want[i].name << ": content differs";
  }
}

// Tests rely on these positions: 1 is the folder, 2 the noise, 3 logcat.txt, and 4 an entry whose
// header marks where logcat.txt ends. Append new entries rather than inserting them.
std::vector<Content> Sample() {
  return {
      {"empty.txt", ""},
      {"apks/", ""},
      {"apks/base.apk", testing::RandomBytes(1500 * 1024 + 3, 1)},
      {"logcat.txt", testing::PhoneLikeData(2 * 1024 * 1024 + 17, 2)},
      {"name, with \"quotes\"\n.txt", "x"},
  };
}

TEST(ZipReaderTest, ReadsOurWriterFrontToBackInEveryForm) {
  const std::vector<Content> contents = Sample();
  ZipOptions zip64;
  zip64.zip64_threshold = 1000;  // 8-byte descriptors, ZIP64 fields and end records
  for (const ZipOptions& options : {ZipOptions{}, zip64}) {
    // Pieces of 7 bytes split the headers: the 30 fixed bytes of a local header need at least five
    // reads.
    for (size_t piece : {size_t{1} << 20, size_t{7}}) {
      SCOPED_TRACE(::testing::Message()
                   << "zip64 threshold " << options.zip64_threshold << ", pieces of " << piece);
      const ReadResult r = ReadAll(WriteZip(contents, options), piece);
      // The message is evaluated only on failure, when the optional holds a value.
      ASSERT_FALSE(r.error) << *r.error;
      ExpectSame(r.entries, contents);
      ASSERT_EQ(r.records.size(), contents.size());
      EXPECT_TRUE(r.records[1].directory);
      // Method 0 is stored and 8 is Deflate.
      EXPECT_EQ(r.records[1].method, 0);
      EXPECT_EQ(r.records[2].method, 8);
      EXPECT_TRUE(r.records[2].descriptor);
      EXPECT_EQ(r.records[2].uncompressed, contents[2].data.size());
    }
  }
}

// With kByCaller the test sums the bytes itself and hands the result to CheckEntry after Read has
// given 0 and before the next Next.
TEST(ZipReaderTest, TheCallerMayComputeTheCrcAndIsHeldToIt) {
  const std::vector<Content> contents = Sample();
  const std::string zip_bytes = WriteZip(contents);
  StringReader src(zip_bytes);
  ZipReader zip(src, CrcCheck::kByCaller);
  std::string buf(64 * 1024, '\0');
  for (size_t i = 0; i < contents.size(); ++i) {
    auto more = zip.Next();
    ASSERT_TRUE(more && *more);
    // Yields zlib's starting value, which is also the right CRC-32 for the empty entry and the
    // folder, where no bytes follow.
    uLong crc = crc32(0, nullptr, 0);
    std::string data;
    for (;;) {
      auto n = zip.Read(buf.data(), buf.size());
      ASSERT_TRUE(n);
      if (*n == 0) break;
      crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*n));
      data.append(buf, 0, *n);
    }
    EXPECT_TRUE(data == contents[i].data);
    if (contents[i].name != "logcat.txt") {
      EXPECT_TRUE(zip.CheckEntry(static_cast<uint32_t>(crc)));
      continue;
    }
    // A wrong CRC-32 is refused, and nothing goes on after it.
    auto s = zip.CheckEntry(static_cast<uint32_t>(crc) ^ 1);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(),
              fmt::format("entry \"logcat.txt\" at offset {}: CRC-32 mismatch: the data "
                          "descriptor records 0x{:08x}, the data gives 0x{:08x}",
                          zip.entry().offset, crc, crc ^ 1));
    EXPECT_FALSE(zip.Next());
    // The three entries before logcat.txt; the refused one is not recorded.
    EXPECT_EQ(zip.entries().size(), 3u);
    return;
  }
  // Reached only if the loop ran out without meeting logcat.txt, which would leave the refusal
  // untested.
  FAIL() << "logcat.txt was not reached";
}

TEST(ZipReaderTest, ReadsArchivesOfOtherWriters) {
  TempDir dir;
  const std::string big = testing::PhoneLikeData(300 * 1024, 4);
  const std::string noise = testing::RandomBytes(70 * 1024, 5);
  std::filesystem::create_directories(dir / "in/sub");
  WriteFile(dir / "in/a.txt", big);
  WriteFile(dir / "in/sub/b.bin", noise);
  WriteFile(dir / "in/c.txt", "");

  // Python writing to a file (sizes in the local header, stored and
  // Deflate) and to a pipe (data descriptors); zip to a file, to a pipe
  // and with ZIP64 forced.
  const std::string py = R"(
import sys, zipfile
mode, out = sys.argv[1], sys.argv[2]
f = open(out, 'wb') if mode == 'file' else sys.stdout.buffer
with zipfile.ZipFile(f, 'w') as z:
    z.writestr(zipfile.ZipInfo('sub/'), b'')
    z.write(sys.argv[3] + '/a.txt', 'a.txt', compress_type=zipfile.ZIP_DEFLATED)
    if mode == 'file':
        z.write(sys.argv[3] + '/sub/b.bin', 'sub/b.bin', compress_type=zipfile.ZIP_STORED)
    else:
        z.write(sys.argv[3] + '/sub/b.bin', 'sub/b.bin', compress_type=zipfile.ZIP_DEFLATED)
    z.write(sys.argv[3] + '/c.txt', 'c.txt', compress_type=zipfile.ZIP_DEFLATED)
)";
  // In pipe mode b.bin is deflated as well, because a stored entry with a data descriptor is
  // refused, as the last test shows. The "-" passed there only fills the place of the output name.
  WriteFile(dir / "w.py", py);
  const std::string in = dir / "in";
  struct Case {
    const char* what;
    std::string command;
  };
  // Every command adds the entries in the order of `want`. Piping through cat gives the writer an
  // output it cannot seek in, so it cannot go back and fill in sizes.
  const Case cases[] = {
      {"python to a file",
       "python3 '" + (dir / "w.py") + "' file '" + (dir / "out.zip") + "' '" + in + "'"},
      {"python to a pipe",
       "python3 '" + (dir / "w.py") + "' pipe - '" + in + "' | cat > '" + (dir / "out.zip") + "'"},
      {"zip to a file",
       "cd '" + in + "' && zip -q '" + (dir / "out.zip") + "' sub/ a.txt sub/b.bin c.txt"},
      {"zip to a pipe", "cd '" + in + "' && zip -q - sub/ a.txt sub/b.bin c.txt | cat > '" +
                            (dir / "out.zip") + "'"},
      {"zip with ZIP64",
       "cd '" + in + "' && zip -q -fz '" + (dir / "out.zip") + "' sub/ a.txt sub/b.bin c.txt"},
  };
  const std::vector<Content> want = {
      {"sub/", ""}, {"a.txt", big}, {"sub/b.bin", noise}, {"c.txt", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // zip updates an archive that already exists, so a leftover from the previous case would
    // change what is tested.
    std::filesystem::remove(dir / "out.zip");
    ASSERT_EQ(testing::Run(c.command), 0);
    const ReadResult r = ReadAll(ReadFile(dir / "out.zip"), 4096);
    ASSERT_FALSE(r.error) << *r.error;
    ExpectSame(r.entries, want);
  }
}

// An intact read supplies the offsets, since compressed sizes are not known beforehand. Each case
// then cuts, alters or extends a copy of the same archive.
TEST(ZipReaderTest, DamageNamesTheEntryAndKeepsTheEntriesBefore) {
  const std::vector<Content> contents = Sample();
  const std::string good = WriteZip(contents);
  const ReadResult whole = ReadAll(good);
  ASSERT_FALSE(whole.error);
  const uint64_t logcat_at = whole.records[3].offset;
  // Takes the first match, so the signature must not turn up inside the entry data before it.
  const uint64_t first_cd = good.find(std::string("PK\x01\x02", 4));

  std::string bad_crc = good;
  // The data descriptor of logcat.txt (signature, CRC-32, 4-byte sizes) ends
  // where the next entry's local header begins.
  const size_t desc = whole.records[4].offset - 16;
  // Byte 4 follows the signature and is the lowest byte of the little-endian CRC-32, hence the
  // `crc32 ^ 0x55` in the expected message.
  bad_crc[desc + 4] ^= 0x55;
  std::string bad_cd = good;
  bad_cd[first_cd + 16] ^= 1;  // CRC-32 of empty.txt in the central directory
  std::string bad_count = good;
  // The total entry count is the 2-byte field at offset 10 of the end record; its low byte goes
  // from 5 to 9.
  bad_count[good.find("PK\x05\x06") + 10] = 9;

  struct Case {
    const char* what;
    std::string input;
    // Entries that must still come back whole: 3 if logcat.txt itself is hit, 5 if the damage lies
    // behind the last entry.
    size_t intact;
    std::string message;
  };
  const Case cases[] = {
      {"cut inside an entry", good.substr(0, logcat_at + 1000), 3,
       fmt::format("the archive is cut short at offset {}: it ends inside entry \"logcat.txt\"",
                   logcat_at + 1000)},
      {"cut before the central directory", good.substr(0, first_cd), 5,
       fmt::format("the archive is cut short at offset {}: it ends before its central directory",
                   first_cd)},
      {"cut inside the central directory", good.substr(0, first_cd + 20), 5,
       fmt::format("the archive is cut short at offset {}: it ends inside the central directory",
                   first_cd)},
      {"changed CRC-32 in a data descriptor", bad_crc, 3,
       fmt::format("entry \"logcat.txt\" at offset {}: CRC-32 mismatch: the data descriptor "
                   "records 0x{:08x}, the data gives 0x{:08x}",
                   logcat_at, whole.records[3].crc32 ^ 0x55, whole.records[3].crc32)},
      {"central directory disagrees", bad_cd, 5,
       fmt::format("the central directory record at offset {} does not match entry "
                   "\"empty.txt\": CRC-32 0x00000001 recorded, 0x00000000 read",
                   first_cd)},
      {"wrong entry count", bad_count, 5,
       fmt::format("the end of central directory record at offset {} records entry count 9, the "
                   "archive has 5",
                   good.find("PK\x05\x06"))},
      {"bytes after the end", good + "junk", 5,
       fmt::format("4 bytes follow the end of the archive at offset {}", good.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pieces of 3000 bytes keep the reader from getting the whole input in one call.
    const ReadResult r = ReadAll(c.input, 3000);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(*r.error, c.message);
    ASSERT_EQ(r.entries.size(), c.intact);
    ExpectSame(r.entries, std::vector<Content>(contents.begin(), contents.begin() + c.intact));
  }
}

// Whatever single byte of an archive is changed, the reader either reports
// an error or returns exactly the entries that were written: damage never
// passes as different content.
TEST(ZipReaderTest, AChangedByteAnywhereIsCaughtOrHarmless) {
  // Kept small so that more of the 400 changes per form fall on headers and end records than they
  // would in Sample.
  const std::vector<Content> contents = {
      {"a/", ""},
      {"a/one.txt", testing::PhoneLikeData(20 * 1024, 6)},
      {"two.bin", testing::RandomBytes(3000, 7)},
      {"empty", ""},
  };
  ZipOptions zip64;
  zip64.zip64_threshold = 100;
  for (const ZipOptions& options : {ZipOptions{}, zip64}) {
    const std::string good = WriteZip(contents, options);
    // The fixed seed repeats the same draws on each run.
    std::mt19937 gen(42);
    for (int i = 0; i < 400; ++i) {
      std::string bad = good;
      const size_t at = gen() % bad.size();
      // The mask lies between 1 and 255 and is never 0, so the byte really changes.
      bad[at] = static_cast<char>(bad[at] ^ (1 + gen() % 255));
      const ReadResult r = ReadAll(bad, 1 + gen() % 5000);
      if (!r.error) {
        SCOPED_TRACE(::testing::Message() << "byte " << at << " changed");
        ExpectSame(r.entries, contents);
      }
    }
  }
}

// A stored entry has no end mark of its own, and with a descriptor its size comes only after the
// data; Deflate data marks its own end.
TEST(ZipReaderTest, RefusesWhatCannotBeReadFrontToBack) {
  TempDir dir;
  WriteFile(dir / "w.py", R"(
import sys, zipfile
with zipfile.ZipFile(sys.stdout.buffer, 'w') as z:
    z.writestr(zipfile.ZipInfo('stored.bin'), b'abc' * 10)
)");
  ASSERT_EQ(testing::Run("python3 '" + (dir / "w.py") + "' | cat > '" + (dir / "s.zip") + "'"), 0);
  const ReadResult stored = ReadAll(ReadFile(dir / "s.zip"));
  ASSERT_TRUE(stored.error);
  EXPECT_EQ(*stored.error,
            "entry \"stored.bin\" at offset 0: a stored entry with a data descriptor cannot be "
            "read front to back");

  const ReadResult junk = ReadAll("this is no archive at all");
  ASSERT_TRUE(junk.error);
  // The first four bytes, "this" (74 68 69 73), read as a little-endian number give 0x73696874.
  EXPECT_EQ(*junk.error, "no entry header or central directory at offset 0 (found 0x73696874)");
}

}  // namespace
}  // namespace kestrel::archive
