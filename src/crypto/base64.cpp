/*
 * Turns bytes into unpadded base64 text through OpenSSL's block encoder, and text back into bytes
 * with a bit accumulator that fails on the first thing that is not canonical.
 */
#include "crypto/base64.h"

#include <openssl/evp.h>

#include <cstdint>

namespace kestrel::crypto {

std::string Base64EncodeUnpadded(std::string_view data) {
  // The extra byte takes the NUL that EVP_EncodeBlock writes after the text: 16 bytes need 24
  // characters and that NUL, and dropping two '=' leaves 22.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

namespace {

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Result<std::string> Base64DecodeUnpadded(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail("illegal base64 data: bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = Base64Value(c);
    if (v < 0) return Fail("illegal base64 data: unexpected character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // At most 4 bits are left over: 22 characters carry 132 bits, of which 128 were output.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail("illegal base64 data: non-zero padding bits");
  return out;
}

}  // namespace kestrel::crypto
