#include "crypto/age_decrypt.h"

#include <gtest/gtest.h>

#include <optional>

#include "crypto/age.h"
#include "crypto/base64.h"
#include "test_support.h"

namespace kestrel::crypto {
namespace {

using testing::AgeIdentity;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr size_t kChunk = AgeReader::kChunkSize;
constexpr size_t kSealed = kChunk + AgeReader::kTagSize;

struct Decrypted {
  std::string plain;           // what was read before the end or the error
  std::optional<Error> error;  // from New or from Read
  AgeFailure failure = AgeFailure::kNone;
  uint64_t payload_offset = 0;
};

class AgeReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = testing::MakeIdentity(dir_);
    ASSERT_FALSE(id_.recipient.empty()) << "age-keygen is missing";
    auto ids = ParseIdentities(ReadFile(id_.identity_path));
    ASSERT_TRUE(ids) << ids.error().message();
    ids_ = *ids;
  }

  // Encrypts `plain` with the reference age for `recipients` (ours by default).
  std::string AgeEncrypt(const std::string& plain, const std::string& extra_args = "") {
    WriteFile(dir_ / "plain", plain);
    std::filesystem::remove(dir_ / "enc.age");
    EXPECT_EQ(testing::Run("age -r " + id_.recipient + " " + extra_args + " -o '" +
                           (dir_ / "enc.age") + "' '" + (dir_ / "plain") + "'"),
              0);
    return ReadFile(dir_ / "enc.age");
  }

  Decrypted Decrypt(const std::string& encrypted, size_t piece = 1 << 20,
                    const std::vector<X25519Identity>* ids = nullptr) {
    Decrypted d;
    StringReader src(encrypted);
    auto r = AgeReader::New(src, ids ? *ids : ids_, &d.failure);
    if (!r) {
      d.error = r.error();
      return d;
    }
    d.payload_offset = (*r)->payload_offset();
    std::string buf(piece, '\0');
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      if (!n) {
        d.error = n.error();
        // Every later call repeats the failure.
        auto again = (*r)->Read(buf.data(), buf.size());
        EXPECT_FALSE(again);
        return d;
      }
      if (*n == 0) return d;
      d.plain.append(buf, 0, *n);
    }
  }

  TempDir dir_;
  AgeIdentity id_;
  std::vector<X25519Identity> ids_;
};

TEST_F(AgeReaderTest, DecryptsWhatReferenceAgeEncryptsByteForByte) {
  for (size_t size : {size_t{0}, size_t{1}, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 7}) {
    for (size_t piece : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << size << " bytes, reads of " << piece);
      const std::string plain = testing::RandomBytes(size, static_cast<uint32_t>(size + 1));
      const Decrypted d = Decrypt(AgeEncrypt(plain), piece);
      ASSERT_FALSE(d.error) << d.error->message();
      EXPECT_TRUE(d.plain == plain);
    }
  }
}

TEST_F(AgeReaderTest, DecryptsOurWriterAndFindsOurStanzaAmongOthers) {
  const std::string plain = testing::RandomBytes(2 * kChunk + 5, 7);
  StringWriter out;
  auto w = AgeWriter::New(out, *ParseX25519Recipient(id_.recipient));
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write(plain));
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE(Decrypt(out.str()).plain == plain);

  // Several recipients: ours is not the first stanza.
  TempDir other;
  AgeIdentity second = testing::MakeIdentity(other);
  const Decrypted d = Decrypt(AgeEncrypt(plain, "-r " + second.recipient));
  ASSERT_FALSE(d.error) << d.error->message();
  EXPECT_TRUE(d.plain == plain);
}

TEST_F(AgeReaderTest, HeaderFailuresSayWhatIsWrong) {
  const std::string good = AgeEncrypt("evidence");
  TempDir other;
  AgeIdentity stranger = testing::MakeIdentity(other);
  auto stranger_ids = ParseIdentities(ReadFile(stranger.identity_path));
  ASSERT_TRUE(stranger_ids);

  std::string bad_mac = good;
  const size_t mac_at = bad_mac.find("\n--- ") + 5;
  bad_mac[mac_at] = bad_mac[mac_at] == 'A' ? 'B' : 'A';

  WriteFile(dir_ / "plain", "evidence");
  ASSERT_EQ(testing::Run("age -a -r " + id_.recipient + " -o '" + (dir_ / "armored") + "' '" +
                         (dir_ / "plain") + "'"),
            0);

  struct Case {
    const char* what;
    std::string input;
    const std::vector<X25519Identity>* ids;
    AgeFailure failure;
    std::string message;
  };
  const std::string not_age = "not an age file: it does not begin with \"age-encryption.org/v1\"";
  const Case cases[] = {
      {"wrong identity", good, &*stranger_ids, AgeFailure::kNoIdentity,
       "no identity matches the archive's recipients"},
      {"a ZIP file", std::string("PK\x03\x04", 4) + std::string(100, 'x'), nullptr,
       AgeFailure::kNotAge, not_age},
      {"an empty file", "", nullptr, AgeFailure::kNotAge, not_age},
      {"armored text", ReadFile(dir_ / "armored"), nullptr, AgeFailure::kNotAge, not_age},
      {"cut in the version line", good.substr(0, 10), nullptr, AgeFailure::kDamaged,
       "the file ends inside the age header"},
      {"cut in a stanza", good.substr(0, good.find("\n--- ")), nullptr, AgeFailure::kDamaged,
       "the file ends inside the age header"},
      {"cut before the nonce", good.substr(0, good.find('\n', mac_at) + 5), nullptr,
       AgeFailure::kDamaged, "the file ends before the age payload nonce"},
      {"altered MAC", bad_mac, nullptr, AgeFailure::kDamaged,
       "age header authentication failed: the header was altered or damaged"},
      {"garbage line", "age-encryption.org/v1\nhello\n", nullptr, AgeFailure::kDamaged,
       "malformed age header: unexpected line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decrypted d = Decrypt(c.input, 1 << 20, c.ids);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->message(), c.message);
    EXPECT_EQ(d.failure, c.failure);
    EXPECT_TRUE(d.plain.empty());
  }
}

TEST_F(AgeReaderTest, PayloadDamageNamesTheChunkAndKeepsWhatCameBefore) {
  const std::string plain = testing::RandomBytes(3 * kChunk + 100, 3);
  const std::string good = AgeEncrypt(plain);
  const Decrypted whole = Decrypt(good);
  ASSERT_FALSE(whole.error);
  const uint64_t p = whole.payload_offset;
  ASSERT_EQ(good.size(), p + 3 * kSealed + 100 + 16);

  std::string flipped = good;
  flipped[p + kSealed + 10] ^= 1;  // inside chunk 1

  struct Case {
    const char* what;
    std::string input;
    size_t intact;  // plaintext bytes delivered before the error
    std::string message;
  };
  const Case cases[] = {
      {"changed byte", flipped, kChunk,
       fmt::format("age payload chunk 1 at byte offset {} failed authentication: the file was "
                   "altered or damaged there",
                   p + kSealed)},
      {"cut inside a chunk", good.substr(0, p + 2 * kSealed + 500), 2 * kChunk,
       fmt::format("age payload chunk 2 at byte offset {} failed authentication: the file is cut "
                   "short or damaged there",
                   p + 2 * kSealed)},
      {"cut after a full chunk", good.substr(0, p + 2 * kSealed), 2 * kChunk,
       fmt::format("the file is cut short: the age payload ends at byte offset {} without its "
                   "last chunk",
                   p + 2 * kSealed)},
      {"cut right after the nonce", good.substr(0, p), 0,
       fmt::format("the file is cut short: the age payload ends at byte offset {} without its "
                   "last chunk",
                   p)},
      {"bytes appended", good + "extra", 3 * kChunk,
       fmt::format("age payload chunk 3 at byte offset {} failed authentication: the file is cut "
                   "short or damaged there",
                   p + 3 * kSealed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Decrypted d = Decrypt(c.input, 4096);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->message(), c.message);
    EXPECT_EQ(d.plain.size(), c.intact);
    EXPECT_TRUE(d.plain == plain.substr(0, c.intact));
  }
}

TEST_F(AgeReaderTest, DataAfterAFullLastChunkIsRefused) {
  const std::string plain = testing::RandomBytes(2 * kChunk, 5);
  const std::string good = AgeEncrypt(plain);
  const Decrypted whole = Decrypt(good);
  ASSERT_FALSE(whole.error);
  const Decrypted d = Decrypt(good + std::string(kSealed, 'x'));
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->message(),
            fmt::format("data follows the last age payload chunk at byte offset {}",
                        whole.payload_offset + 2 * kSealed));
  // The genuine last chunk is handed out before the error.
  EXPECT_EQ(d.plain.size(), plain.size());
  EXPECT_TRUE(d.plain == plain);
}

TEST(IdentityTest, ParsesKeygenFilesAndNeverShowsKeyText) {
  TempDir dir;
  AgeIdentity id = testing::MakeIdentity(dir);
  const std::string text = ReadFile(id.identity_path);
  auto ids = ParseIdentities(text);
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 1u);
  // The public key derived from the secret is the one age-keygen printed.
  auto recipient = ParseX25519Recipient(id.recipient);
  ASSERT_TRUE(recipient);
  EXPECT_EQ(ids->front().public_key, recipient->key);

  const std::string secret_line = text.substr(text.find("AGE-SECRET-KEY-1"));
  std::string broken = secret_line;
  broken[20] = broken[20] == 'Q' ? 'P' : 'Q';  // the checksum no longer holds
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"# only a comment\n\n", "no age X25519 identity found"},
      {"# created\n" + id.recipient + "\n", "line 2 is not an age X25519 identity"},
      {"\n\n" + broken, "line 3 is not an age X25519 identity"},
  };
  for (const Case& c : cases) {
    auto r = ParseIdentities(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(Base64Test, DecodesOnlyTheCanonicalUnpaddedForm) {
  for (std::string_view data : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto back = Base64DecodeUnpadded(Base64EncodeUnpadded(data));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
  for (std::string_view bad : {"Zg==", "Zh", "Z", "Zm9v!", "Zm 9v"}) {
    EXPECT_FALSE(Base64DecodeUnpadded(bad)) << bad;
  }
}

}  // namespace
}  // namespace kestrel::crypto
