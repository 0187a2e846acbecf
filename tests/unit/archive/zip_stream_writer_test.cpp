/*
 * Checks the archives ZipStreamWriter produces and how it behaves on misuse and failure. For the
 * format tests, WriteZip writes a list of contents into memory in pieces, the result is saved in a
 * TempDir, and outside tools compare it with the same list through Expected. The remaining tests
 * drive the writer directly to pin down when an entry's sink stops accepting data and which errors
 * last. Entries have no close call of their own: the next CreateEntry or Close ends them.
 */
#include "archive/zip_stream_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <ctime>

#include "test_data.h"
#include "zip_check.h"

namespace kestrel::archive {
namespace {

using testing::CheckWithPython;
using testing::FailingWriter;
using testing::Expect;
using testing::ExpectedEntry;
using testing::TempDir;

struct Content {
  std::string name;
  std::string data;
  // Must not be 0, or the loop in WriteZip would never advance.
  size_t piece;  // bytes per Write call
};

// Writes `contents` as entries of a plain (unencrypted) archive.
std::string WriteZip(const std::vector<Content>& contents, ZipOptions options) {
  StringWriter out;
  ZipStreamWriter zip(out, options);
  for (const Content& c : contents) {
    auto entry = zip.CreateEntry(c.name, std::time(nullptr));
    EXPECT_TRUE(entry);
    // substr shortens the last piece: 10 bytes in pieces of 3 go out as 3, 3, 3 and 1. Empty data
    // makes no Write call at all, so such an entry is only created.
    for (size_t i = 0; i < c.data.size(); i += c.piece) {
      EXPECT_TRUE((*entry)->Write(std::string_view(c.data).substr(i, c.piece)));
    }
  }
  EXPECT_TRUE(zip.Close());
  return out.str();
}

// Keeps the order of `contents`, and reduces each content to its size and SHA-256 for the manifest
// the Python check reads.
std::vector<ExpectedEntry> Expected(const std::vector<Content>& contents) {
  std::vector<ExpectedEntry> out;
  for (const Content& c : contents) out.push_back(Expect(c.name, c.data));
  return out;
}

// Noise and text in turns, so that blocks switch between stored and
// compressed segments, at offsets that do not line up with them.
std::string AlternatingData() {
  std::string out;
  // A round adds 98315 bytes of noise and 81920 of text, 180235 together. Rounds thus start at 0,
  // 49163 and 32790 within a 64 KiB block, and so on.
  for (uint32_t i = 0; i < 12; ++i) {
    out += testing::RandomBytes(96 * 1024 + 11, i);
    out += testing::PhoneLikeData(80 * 1024, i).substr(0, 80 * 1024);
  }
  return out;
}

TEST(ZipStreamWriterTest, ReadersSeeEveryEntryInOrderWithExactBytes) {
  // The sizes cover no data, a few bytes, lengths just past a round number, and exact-blocks.bin,
  // which fills four blocks of 64 KiB or two of 128 KiB with nothing left over. The piece sizes
  // are deliberately unrelated to the blocks.
  const std::vector<Content> contents = {
      {"alternating.bin", AlternatingData(), 30000},
      {"empty.txt", "", 1},
      {"hello.txt", "hello\n", 1},
      {"logs/mixed.bin", testing::PhoneLikeData(3 * 1024 * 1024 + 17, 1), 7777},
      {"random.bin", testing::RandomBytes(1024 * 1024 + 5, 2), 1 << 30},
      {"exact-blocks.bin", testing::PhoneLikeData(256 * 1024, 3), 4096},
      {"zeros.bin", std::string(5 * 1024 * 1024, '\0'), 100000},
      {"ünïcode/файл.txt", "utf-8 name", 3},
      {"latin1-\xe9.txt", "a name that is not UTF-8 is stored without the UTF-8 flag", 9},
      {"a//b", "stored as written", 5},
  };
  struct Setup {
    const char* what;
    DeflateOptions deflate;
  };
  // The same contents must read back identically whatever the level, block size and number of
  // threads.
  const Setup setups[] = {
      {"one thread", {.level = 1, .block_size = 64 * 1024, .threads = 1}},
      {"four threads, small blocks", {.level = 1, .block_size = 64 * 1024, .threads = 4}},
      {"defaults", {}},
      {"level 6", {.level = 6, .block_size = 128 * 1024, .threads = 3}},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.what);
    TempDir dir;
    // Taken before and after writing, so that the entries' times, set in between, can be checked
    // against the two bounds.
    const int64_t from = std::time(nullptr);
    const std::string zip = WriteZip(contents, {.deflate = setup.deflate});
    const int64_t to = std::time(nullptr);
    testing::WriteFile(dir / "a.zip", zip);
    EXPECT_EQ(CheckWithPython(dir, dir / "a.zip", Expected(contents), from, to), "");
    EXPECT_TRUE(testing::ArchiveToolsAccept(dir / "a.zip"));
    EXPECT_EQ(zip.find("PK\x06\x06"), std::string::npos);  // no ZIP64 needed
  }
}

// The size of `data` deflated as one stream by zlib at level 1.
size_t OneStreamSize(const std::string& data) {
  // Zeroed fields make zlib use its default allocator. The window bits of -15 below select raw
  // Deflate without zlib header or trailer, the form a ZIP entry holds.
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call with Z_FINISH completes the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  const size_t n = z.total_out;
  deflateEnd(&z);
  return n;
}

TEST(ZipStreamWriterTest, CompressesAcrossBlocksAsWellAsOneStream) {
  // Data repeated with a period that spans blocks: each block is primed with
  // the 32 KiB before it, so matches reach back across block boundaries.
  // Unprimed, every 64 KiB block would repeat a unit of 10 KB, 320 KB in all.
  std::string unit = testing::RandomBytes(20000, 9);
  // Keeps 4 bits of each byte, giving the letters a to p: 0x41 becomes 'b'. Such a unit shrinks to
  // about half by coding alone, and beyond that only by matching an earlier copy, 20000 bytes back
  // and so within the 32 KiB window.
  for (char& c : unit) c = static_cast<char>('a' + (c & 15));
  std::string data;
  while (data.size() < 2 * 1024 * 1024) data += unit;
  const std::string zip =
      WriteZip({{"r.bin", data, 65536}}, {.deflate = {.block_size = 64 * 1024, .threads = 4}});
  const size_t one_stream = OneStreamSize(data);
  // Allows 5% for the block boundaries and 200 bytes for the ZIP records: a single stream of 20000
  // bytes would set the limit at 21200.
  EXPECT_LT(zip.size(), one_stream + one_stream / 20 + 200) << one_stream;
}

TEST(ZipStreamWriterTest, Zip64FormsAreReadBack) {
  // With the limit lowered to 1000 bytes, the larger entries' sizes, the later
  // entries' offsets and the central directory need the ZIP64 forms.
  const std::vector<Content> contents = {
      {"small.txt", "below the limit", 4},
      {"big.bin", testing::RandomBytes(5000, 4), 999},
      {"after.txt", "offset above the limit", 4},
      {"mixed.bin", testing::PhoneLikeData(700000, 5), 65536},
  };
  TempDir dir;
  const std::string zip = WriteZip(contents, {.deflate = {.threads = 2}, .zip64_threshold = 1000});
  // The end record and, below, its locator are looked for explicitly, since the tools would accept
  // an archive without ZIP64 just as well.
  ASSERT_NE(zip.find("PK\x06\x06"), std::string::npos);
  ASSERT_NE(zip.find("PK\x06\x07"), std::string::npos);
  testing::WriteFile(dir / "a.zip", zip);
  EXPECT_EQ(CheckWithPython(dir, dir / "a.zip", Expected(contents)), "");
  EXPECT_TRUE(testing::ArchiveToolsAccept(dir / "a.zip"));
}

TEST(ZipStreamWriterTest, MoreThan65535EntriesUseTheZip64EndRecord) {
  std::vector<Content> contents;
  // The plain end record counts entries in 16 bits, at most 65535. The contents are a few digits
  // each, so the count alone calls for ZIP64, not sizes or offsets.
  for (int i = 0; i < 65600; ++i)
    contents.push_back({"e" + std::to_string(i), std::to_string(i), 8});
  TempDir dir;
  const std::string zip = WriteZip(contents, {});
  ASSERT_NE(zip.find("PK\x06\x06"), std::string::npos);
  testing::WriteFile(dir / "a.zip", zip);
  EXPECT_EQ(CheckWithPython(dir, dir / "a.zip", Expected(contents)), "");
  EXPECT_TRUE(testing::ArchiveToolsAccept(dir / "a.zip"));
}

TEST(ZipStreamWriterTest, FolderEntriesAreStoredEmpty) {
  StringWriter out;
  ZipStreamWriter zip(out);
  // The trailing slash makes this a folder; 040755 is the directory type bit with permissions 755.
  auto folder = zip.CreateEntry("logs/", std::time(nullptr), 040755);
  ASSERT_TRUE(folder);
  EXPECT_TRUE((*folder)->Write(""));
  // Only actual bytes are refused, and the refusal does not spoil the archive: the next entry and
  // Close still succeed.
  auto refused = (*folder)->Write("x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "zip: write to directory");
  auto file = zip.CreateEntry("logs/a.txt", std::time(nullptr));
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("a"));
  ASSERT_TRUE(zip.Close());

  TempDir dir;
  testing::WriteFile(dir / "a.zip", out.str());
  EXPECT_EQ(CheckWithPython(dir, dir / "a.zip", {Expect("logs/", ""), Expect("logs/a.txt", "a")}),
            "");
  EXPECT_TRUE(testing::ArchiveToolsAccept(dir / "a.zip"));
  // Extracts for real, to see that the entry becomes a directory on disk.
  EXPECT_EQ(testing::Run("cd '" + dir.path() + "' && unzip -q a.zip && test -d logs"), 0);
}

TEST(ZipStreamWriterTest, AnEntrySinkEndsWithItsEntry) {
  StringWriter out;
  ZipStreamWriter zip(out);
  auto first = zip.CreateEntry("a", 0);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Write("a"));
  auto second = zip.CreateEntry("b", 0);
  ASSERT_TRUE(second);
  // Creating "b" ended "a". The late write fails by itself, and Close below still succeeds.
  EXPECT_FALSE((*first)->Write("late"));
  ASSERT_TRUE(zip.Close());
  EXPECT_FALSE((*second)->Write("late"));
  EXPECT_FALSE(zip.CreateEntry("c", 0));
  // Closing again is harmless, while a new entry after Close is refused.
  EXPECT_TRUE(zip.Close());
}


TEST(ZipStreamWriterTest, ASinkFailureIsReturnedByEveryLaterCall) {
  FailingWriter sink(100000);
  ZipStreamWriter zip(sink, {.deflate = {.block_size = 64 * 1024, .threads = 4}});
  auto entry = zip.CreateEntry("r.bin", 0);
  ASSERT_TRUE(entry);
  // Noise does not compress, so 4 MiB goes far beyond the 100000 given to the sink.
  const std::string data = testing::RandomBytes(4 * 1024 * 1024, 6);
  Status s;
  // Stops at the first failed Write. Whether and when one fails is left open; what the test fixes
  // is that the calls after it return the sink's own message.
  for (size_t i = 0; i < data.size() && s; i += 65536) s = (*entry)->Write(data.substr(i, 65536));
  auto next = zip.CreateEntry("next", 0);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(), "disk full");
  auto closed = zip.Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "disk full");
}

}  // namespace
}  // namespace kestrel::archive
