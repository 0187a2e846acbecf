/*
 * Checks the digest code, which computes MD5, SHA-1, SHA-256 and SHA-512 together, in two ways.
 * The first test compares whole messages with published hex digests. The second hashes
 * pseudo-random data of many lengths, in one piece and in several, and compares both results with
 * OpenSSL's. Each hash object takes its updates first and is finished once.
 */
#include "digest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace kestrel::collector {
namespace {

// OpenSSL sets len to the digest's real size, so only that part of the maximum-sized buffer is
// turned into hex. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
std::string OpenSslHex(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
  return Hex(out, len);
}

// An empty message still makes one Update call, of size zero.
Digests OneShot(const std::string& data) {
  MultiDigest d;
  d.Update(data.data(), data.size());
  return d.Finish();
}

// Known answers: RFC 1321's MD5 test suite and the FIPS 180 examples
// (one-block, two-block and the million-'a' message).
TEST(Digest, KnownAnswers) {
  struct Case {
    std::string in, md5, sha1, sha256, sha512;
  };
  // 56 bytes: the 0x80 byte and 8-byte length no longer fit in the 64-byte block, so padding
  // spills into a second one. The 112-byte message below does the same to SHA-512's 128-byte
  // blocks and 16-byte length.
  const std::string a448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string a896 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
      "opqrsmnopqrstnopqrstu";
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d28"
       "77eec2f63b931bd47417a81a538327af927da3e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
       "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {a448, "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea"
       "57789ca031ad85c7a71dd70354ec631238ca3445"},
      {a896, "03dd8807a93175fb062dfb55dc7d359c", "a49b2446a02c645bf419f995b67091253a04a259",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99de"
       "c4b5433ac7d329eeb6dd26545e96e55b874be909"},
      {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21",
       "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce"
       "577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
  };
  for (const auto& c : cases) {
    // Failures print the input's size, since one input is a million characters long.
    Digests d = OneShot(c.in);
    EXPECT_EQ(d.md5, c.md5) << c.in.size();
    EXPECT_EQ(d.sha1, c.sha1) << c.in.size();
    EXPECT_EQ(d.sha256, c.sha256) << c.in.size();
    EXPECT_EQ(d.sha512, c.sha512) << c.in.size();
  }
  // The rest of RFC 1321's suite.
  const std::pair<std::string, std::string> md5[] = {
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {[] {
         std::string s;
         for (int i = 0; i < 8; ++i) s += "1234567890";
         return s;
       }(),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : md5) EXPECT_EQ(OneShot(in).md5, want) << in;
}

// Every length around the block and padding boundaries, fed in one piece
// and in uneven pieces, against OpenSSL.
TEST(Digest, MatchesOpenSslAtEveryLengthAndSplit) {
  // The fixed seed gives the same bytes on every run, so a failing length can be reproduced.
  std::mt19937 rng(7);
  std::string data(1200, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // Lengths go 0, 1, 2 up to 300, then 397, 494 and so on to 1173.
  for (size_t len = 0; len <= data.size(); len += (len < 300 ? 1 : 97)) {
    const std::string in = data.substr(0, len);
    MultiDigest pieces;
    // Pieces grow 1, 4, 13, 40, 121, then wrap to 102; the + 1 keeps a step from being zero, which
    // would loop forever. Length 10 is fed as 1, 4 and 5, the last piece cut to what remains.
    // Length 0 finishes with no Update at all.
    for (size_t pos = 0, step = 1; pos < len; pos += step, step = step * 3 % 131 + 1)
      pieces.Update(in.data() + pos, std::min(step, len - pos));
    const Digests want{OpenSslHex(EVP_md5(), in), OpenSslHex(EVP_sha1(), in),
                       OpenSslHex(EVP_sha256(), in), OpenSslHex(EVP_sha512(), in)};
    for (const Digests& got : {OneShot(in), pieces.Finish()}) {
      // ASSERT ends the test at the first mismatch instead of repeating it for hundreds of
      // lengths.
      ASSERT_EQ(got.md5, want.md5) << len;
      ASSERT_EQ(got.sha1, want.sha1) << len;
      ASSERT_EQ(got.sha256, want.sha256) << len;
      ASSERT_EQ(got.sha512, want.sha512) << len;
    }
  }
}

}  // namespace
}  // namespace kestrel::collector
