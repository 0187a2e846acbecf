#include "crypto/age.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>

#include "platform/files.h"
#include "test_support.h"
#include "util/strings.h"

namespace kestrel::crypto {
namespace {

using testing::AgeDecrypt;
using testing::AgeIdentity;
using testing::FailingWriter;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class AgeWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = testing::MakeIdentity(dir_);
    ASSERT_FALSE(id_.recipient.empty()) << "age-keygen is missing";
    auto r = ParseX25519Recipient(id_.recipient);
    ASSERT_TRUE(r) << r.error().message();
    recipient_ = *r;
  }

  // Encrypts `plain`, handing it over in pieces of `piece` bytes.
  std::string Encrypt(const std::string& plain, size_t piece) {
    StringWriter out;
    auto w = AgeWriter::New(out, recipient_);
    EXPECT_TRUE(w) << w.error().message();
    for (size_t i = 0; i < plain.size(); i += piece) {
      EXPECT_TRUE((*w)->Write(std::string_view(plain).substr(i, piece)));
    }
    EXPECT_TRUE((*w)->Close());
    return out.str();
  }

  // Decrypts with the reference age; nullopt when age refuses the file.
  std::optional<std::string> Decrypt(const std::string& encrypted) {
    WriteFile(dir_ / "in.age", encrypted);
    std::filesystem::remove(dir_ / "out");
    if (AgeDecrypt(id_, dir_ / "in.age", dir_ / "out") != 0) return std::nullopt;
    return ReadFile(dir_ / "out");
  }

  TempDir dir_;
  AgeIdentity id_;
  X25519Recipient recipient_;
};

// Offset of the first payload byte: the header ends at the line after "---".
size_t PayloadOffset(const std::string& encrypted) {
  const size_t mac_line = encrypted.find("\n--- ");
  return encrypted.find('\n', mac_line + 1) + 1;
}

TEST_F(AgeWriterTest, ReferenceAgeDecryptsEverySizeAndChunkLayoutIsMinimal) {
  constexpr size_t kChunk = AgeWriter::kChunkSize;
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk}) {
    // Small pieces go through the pending chunk; one big write seals whole
    // chunks straight from the caller's buffer.
    for (size_t piece : {size_t{1000}, size_t{1} << 30}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes in pieces of " << piece);
      const std::string plain = testing::RandomBytes(size, static_cast<uint32_t>(size));
      const std::string encrypted = Encrypt(plain, piece);
      auto decrypted = Decrypt(encrypted);
      ASSERT_TRUE(decrypted.has_value());
      EXPECT_EQ(*decrypted, plain);
      // An empty payload is one empty chunk; otherwise no chunk is empty, so
      // a multiple of 64 KiB ends with a full last chunk.
      const size_t chunks = size == 0 ? 1 : (size + kChunk - 1) / kChunk;
      EXPECT_EQ(encrypted.size() - PayloadOffset(encrypted), 16 + size + 16 * chunks);
    }
  }
}

TEST_F(AgeWriterTest, HeaderIsCanonicalText) {
  const std::string encrypted = Encrypt("x", 1);
  const std::string header = encrypted.substr(0, PayloadOffset(encrypted));
  // version line, one X25519 stanza (43-character share, 43-character body),
  // the MAC line with a 43-character unpadded base64 MAC.
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    std::istringstream in(header);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "age-encryption.org/v1");
  EXPECT_EQ(lines[1].substr(0, 10), "-> X25519 ");
  EXPECT_EQ(lines[1].size(), 10u + 43);
  EXPECT_EQ(lines[2].size(), 43u);
  EXPECT_EQ(lines[3].size(), 4u + 43);
  EXPECT_EQ(header.find('='), std::string::npos);
}

TEST_F(AgeWriterTest, ReferenceAgeRefusesEveryTamperedFile) {
  constexpr size_t kChunk = AgeWriter::kChunkSize;
  const std::string plain = testing::RandomBytes(2 * kChunk + 100, 7);
  const std::string encrypted = Encrypt(plain, 4096);
  ASSERT_EQ(Decrypt(encrypted), plain);

  const size_t payload = PayloadOffset(encrypted);
  const size_t mac = encrypted.find("\n--- ") + 5;
  struct Case {
    const char* what;
    size_t offset;
  };
  const Case cases[] = {
      {"version line", 3},
      {"stanza share", encrypted.find("X25519 ") + 12},
      {"stanza body", encrypted.find('\n', encrypted.find("X25519 ")) + 5},
      {"header MAC", mac + 10},
      {"payload nonce", payload + 3},
      {"first chunk", payload + 16 + 10},
      {"first chunk tag", payload + 16 + kChunk + 3},
      {"second chunk", payload + 16 + (kChunk + 16) + 500},
      {"last chunk", encrypted.size() - 16 - 50},
      {"last tag byte", encrypted.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = encrypted;
    bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x01);
    EXPECT_FALSE(Decrypt(bad).has_value());
  }
  // A file cut at a chunk boundary, or with the last chunk dropped, loses the
  // last-chunk flag and must be refused as well.
  EXPECT_FALSE(Decrypt(encrypted.substr(0, payload + 16 + 2 * (kChunk + 16))).has_value());
  EXPECT_FALSE(Decrypt(encrypted.substr(0, encrypted.size() - 1)).has_value());
  EXPECT_FALSE(Decrypt(encrypted + "x").has_value());
}

TEST_F(AgeWriterTest, EachFileGetsFreshKeys) { EXPECT_NE(Encrypt("same", 4), Encrypt("same", 4)); }

TEST_F(AgeWriterTest, DownstreamFailureIsReportedAndSticky) {
  FailingWriter sink(1000);  // room for the header, not for a chunk
  auto w = AgeWriter::New(sink, recipient_);
  ASSERT_TRUE(w);
  const std::string data(3 * AgeWriter::kChunkSize, 'a');
  auto s = (*w)->Write(data);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disk full");
  EXPECT_FALSE((*w)->Write("more"));
  EXPECT_FALSE((*w)->Close());
  EXPECT_FALSE((*w)->Close());  // repeats its first result
}

TEST_F(AgeWriterTest, HeaderFailureFailsConstruction) {
  FailingWriter sink(10);
  auto w = AgeWriter::New(sink, recipient_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "disk full");
}

TEST_F(AgeWriterTest, WriteAfterCloseFailsAndCloseIsIdempotent) {
  StringWriter out;
  auto w = AgeWriter::New(out, recipient_);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("abc"));
  ASSERT_TRUE((*w)->Close());
  const size_t size = out.str().size();
  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ(out.str().size(), size);  // no second last chunk
  EXPECT_FALSE((*w)->Write("more"));
  EXPECT_EQ(Decrypt(out.str()), "abc");
}

TEST_F(AgeWriterTest, AFileItWritesIsReadByAge) {
  const std::string path = dir_ / "fd.age";
  auto file = platform::File::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(file);
  auto w = AgeWriter::New(*file, recipient_);
  ASSERT_TRUE(w);
  const std::string plain = testing::RandomBytes(200000, 3);
  ASSERT_TRUE((*w)->Write(plain));
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE(file->Close());
  ASSERT_EQ(testing::AgeDecrypt(id_, path, dir_ / "fd.out"), 0);
  EXPECT_EQ(ReadFile(dir_ / "fd.out"), plain);
}

TEST_F(AgeWriterTest, ReadRecipientFileWordsEachFailure) {
  const std::string key = dir_ / "key.txt";
  WriteFile(key, "\t " + id_.recipient + "\r\n");
  auto ok = ReadRecipientFile(key, ReadFailure::kAsIs);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->key, recipient_.key);

  const std::string folder = dir_ / "folder";
  std::filesystem::create_directory(folder);
  const std::string read_error = folder + " is a folder, not a regular file";
  auto as_is = ReadRecipientFile(folder, ReadFailure::kAsIs);
  ASSERT_FALSE(as_is);
  EXPECT_EQ(as_is.error().message(), read_error);
  auto wrapped = ReadRecipientFile(folder, ReadFailure::kWrapped);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "failed to read public key: " + read_error);

  // Parse failures read alike whatever the read wording, and quote nothing
  // of the file.
  WriteFile(key, "  # a comment\n" + id_.recipient + "\n");
  for (auto mode : {ReadFailure::kAsIs, ReadFailure::kWrapped}) {
    auto bad = ReadRecipientFile(key, mode);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(),
              "failed to parse public key: " + key +
                  " holds more than one word (a comment, a second key, ...), not an age public "
                  "key (age1...)");
  }
}

}  // namespace
}  // namespace kestrel::crypto
