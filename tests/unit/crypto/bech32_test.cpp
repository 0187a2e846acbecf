#include "crypto/bech32.h"

#include <gtest/gtest.h>

#include "crypto/age.h"
#include "test_support.h"
#include "util/strings.h"

namespace kestrel::crypto {
namespace {

// The public key of age's documentation.
constexpr std::string_view kKey = "age1ql3z7hjy54pw3hyww5ayyfg7zqgvc7w3j2elw8zmrj2kg5sfn9aqmcac8p";

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Our verdict must match the reference age's for every case: each text is
// also handed to `age -r`.
bool ReferenceAccepts(const std::string& text) {
  testing::TempDir dir;
  testing::WriteFile(dir / "r.txt", text);
  return testing::Run("age -R '" + (dir / "r.txt") + "' -o /dev/null </dev/null 2>/dev/null") == 0;
}

TEST(ParseX25519RecipientTest, AcceptsValidKeysAndRefusesCorruptedOnes) {
  const std::string key(kKey);
  std::string bad_checksum = key;
  bad_checksum.back() = bad_checksum.back() == 'p' ? 'q' : 'p';
  std::string mixed = key;
  mixed[10] = static_cast<char>(std::toupper(mixed[10]));
  std::string bad_char = key;
  bad_char[20] = 'b';  // not in the Bech32 alphabet
  const std::vector<unsigned char> bytes31(31, 7);
  const std::vector<unsigned char> bytes32(32, 9);

  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {key, ""},
      {Bech32Encode("age", bytes32), ""},
      {bad_checksum, "invalid checksum"},
      {mixed, "mixed case"},
      {Upper(key), "invalid type \"AGE\""},
      {bad_char, "invalid character data part: s[16]=98"},
      {"AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX",
       "invalid type \"AGE-SECRET-KEY-\""},
      {key + " " + key, "invalid character human-readable part: s[62]=32"},
      {"# public key: " + key, "invalid character human-readable part: s[1]=32"},
      {Bech32Encode("age", bytes31), "invalid X25519 public key"},
      {Bech32Encode("ssh", bytes32), "invalid type \"ssh\""},
      {"age1", "separator '1' at invalid position: pos=3, len=4"},
      {"", "separator '1' at invalid position: pos=-1, len=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseX25519Recipient(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "malformed recipient " + Quote(c.text) + ": " + c.error);
    }
    if (!c.text.empty()) {
      EXPECT_EQ(ReferenceAccepts(c.text), c.error.empty());
    }
  }
}

TEST(ParseX25519RecipientTest, DecodesTheKeyBytes) {
  std::vector<unsigned char> bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
  auto r = ParseX25519Recipient(Bech32Encode("age", bytes));
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), r->key.begin()));
}

}  // namespace
}  // namespace kestrel::crypto
