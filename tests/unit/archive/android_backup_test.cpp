// The backup reader on backups made here: the header as phones write it,
// the tar plain or as a zlib stream, fed in pieces of every size; and what a
// hostile or broken phone might send instead.
#include "archive/android_backup.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "support/tar_builder.h"

namespace kestrel::archive {
namespace {

using namespace kestrel::testing::tar;

std::string Deflated(const std::string& data) {
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(size);
  return out;
}

struct Fed {
  Status write, finish;
  std::string payload;
};

Fed Feed(AndroidBackupReader& r, StringWriter& payload, const std::string& file, size_t chunk) {
  Fed f;
  for (size_t at = 0; at < file.size() && f.write; at += chunk) {
    f.write = r.Write(std::string_view(file).substr(at, chunk));
  }
  f.finish = r.Finish();
  f.payload = payload.str();
  return f;
}

TEST(AndroidBackupReader, PlainAndCompressedWhateverTheChunking) {
  const std::string tar = Member("apps/p/_manifest", "1\np\n") + Member("apps/p/f/x", "x") + End();
  struct Case {
    std::string file;
    bool compressed;
  };
  const Case cases[] = {
      {"ANDROID BACKUP\n5\n0\nnone\n" + tar, false},
      {"ANDROID BACKUP\n5\n1\nnone\n" + Deflated(tar), true},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{512}, c.file.size()}) {
      SCOPED_TRACE(::testing::Message() << c.compressed << " chunk " << chunk);
      StringWriter payload;
      AndroidBackupReader r(&payload);
      Fed f = Feed(r, payload, c.file, chunk);
      ASSERT_TRUE(f.write) << f.write.error().message();
      ASSERT_TRUE(f.finish) << f.finish.error().message();
      EXPECT_EQ(f.payload, tar);
      ASSERT_TRUE(r.header());
      EXPECT_EQ(r.header()->version, 5);
      EXPECT_EQ(r.header()->compressed, c.compressed);
      EXPECT_EQ(r.header()->encryption, "none");
      EXPECT_EQ(r.received(), c.file.size());
    }
  }
}

// A zlib bomb is handed on in bounded pieces: the reader never holds more
// than one of them.
TEST(AndroidBackupReader, HighlyCompressedStreamPassesInBoundedPieces) {
  const std::string big(64 << 20, '\0');
  std::string file = "ANDROID BACKUP\n5\n1\nnone\n" + Deflated(big);
  ASSERT_LT(file.size(), size_t{1} << 20);
  struct Counter : Writer {
    uint64_t total = 0;
    size_t largest = 0;
    Status Write(std::string_view d) override {
      total += d.size();
      largest = std::max(largest, d.size());
      return {};
    }
  } counter;
  AndroidBackupReader r(&counter);
  ASSERT_TRUE(r.Write(file));
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(counter.total, big.size());
  EXPECT_LE(counter.largest, size_t{64} << 10);
}

TEST(AndroidBackupReader, EncryptedBackupIsNeverInterpreted) {
  std::string file =
      "ANDROID BACKUP\n5\n1\nAES-256\nSALT1\nSALT2\n10000\nIV\nBLOB\n" + std::string(300, '\x9c');
  StringWriter payload;
  AndroidBackupReader r(&payload);
  Fed f = Feed(r, payload, file, 5);
  EXPECT_TRUE(f.write);
  EXPECT_TRUE(f.finish);
  ASSERT_TRUE(r.header());
  EXPECT_TRUE(r.header()->encrypted());
  EXPECT_EQ(r.header()->encryption, "AES-256");
  EXPECT_EQ(f.payload, "");
}

TEST(AndroidBackupReader, DamagedOrCutBackupsSayWhy) {
  const std::string tar = Member("apps/p/f/x", "x") + End();
  const std::string z = Deflated(tar);
  std::string flipped = z;
  flipped[2] ^= 0x5a;
  struct Case {
    std::string file, error;
  };
  const Case cases[] = {
      {"", "backup: the file is empty"},
      {"<html>", "backup: not an Android backup (it begins with \"<html>\")"},
      {"ANDROID BACKUP\n5\n", "backup: the header ends after 17 bytes"},
      {"ANDROID BACKUP\nfive\n0\nnone\n", "backup: invalid version \"five\""},
      {"ANDROID BACKUP\n5\n2\nnone\n", "backup: invalid compression flag \"2\""},
      {"ANDROID BACKUP\n" + std::string(5000, '5'),
       "backup: header line 2 is longer than 4096 bytes"},
      {"ANDROID BACKUP\n5\n1\nAES-256\nSALT\n",
       "backup: the encrypted backup's header ends after 32 bytes"},
      {"ANDROID BACKUP\n5\n1\nnone\n" + z.substr(0, z.size() / 2),
       "backup: the zlib stream ends early, after"},
      {"ANDROID BACKUP\n5\n1\nnone\n" + flipped, "backup: damaged zlib stream at byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    StringWriter payload;
    AndroidBackupReader r(&payload);
    Fed f = Feed(r, payload, c.file, 3);
    Status s = f.write ? f.finish : f.write;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message().substr(0, c.error.size()), c.error);
    // A failure stays: later bytes are refused.
    if (!f.write) {
      EXPECT_FALSE(r.Write("more"));
    }
  }
}

TEST(AndroidBackupReader, BytesAfterTheZlibStreamAreCountedNotPassed) {
  const std::string tar = Member("a", "1") + End();
  StringWriter payload;
  AndroidBackupReader r(&payload);
  ASSERT_TRUE(r.Write("ANDROID BACKUP\n5\n1\nnone\n" + Deflated(tar) + "junk"));
  ASSERT_TRUE(r.Finish());
  EXPECT_EQ(payload.str(), tar);
  EXPECT_EQ(r.trailing_bytes(), 4u);
}

}  // namespace
}  // namespace kestrel::archive
