// The pieces of the age format that the writer (crypto/age.h) and the reader
// (crypto/age_decrypt.h) share: the X25519 stanza's label, the sizes, secret
// buffers that erase themselves, OpenSSL handles, the X25519 agreement and
// the stanza's wrap key, HKDF-SHA-256 and ChaCha20-Poly1305 over OpenSSL's
// primitives. Internal to crypto/.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>

#include "util/error.h"

namespace kestrel::crypto::age_detail {

inline constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
inline constexpr size_t kTagSize = 16;      // Poly1305
inline constexpr size_t kFileKeySize = 16;  // the file key a stanza wraps
inline constexpr size_t kColumnsPerLine = 64;

// Erases secret bytes when it goes out of scope.
template <size_t N>
struct Secret {
  std::array<unsigned char, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
  unsigned char* data() { return bytes.data(); }
  const unsigned char* data() const { return bytes.data(); }
  static constexpr size_t size() { return N; }
};

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// HKDF-SHA-256 (extract and expand) of `ikm` into `out_len` bytes at `out`;
// an empty salt means no salt, which RFC 5869 defines as a string of zeros.
Status Hkdf(const unsigned char* ikm, size_t ikm_len, std::string_view salt, std::string_view info,
            unsigned char* out, size_t out_len);

// The X25519 secret of the private key `own` and the 32-byte public key
// `peer`, into `shared`. Errors: "age: X25519 key agreement failed" (with
// OpenSSL's reason; OpenSSL refuses a low-order peer key, whose secret would
// be all zeros) or "age: X25519 key agreement gave a low-order point".
Status X25519Agree(EVP_PKEY* own, const unsigned char* peer, Secret<32>& shared);

// The key that seals a file key in an X25519 stanza: HKDF-SHA-256 of the
// `shared` secret, salted with the stanza's 32-byte ephemeral `share` and the
// recipient's 32-byte public key, with kX25519Label as its info.
Status X25519WrapKey(const Secret<32>& shared, const unsigned char* share,
                     const unsigned char* recipient, Secret<32>& wrap_key);

// Seals `len` bytes at `in` with ChaCha20-Poly1305 into `out` (ciphertext,
// then the tag: len + kTagSize bytes). A null `key` reuses the key the
// context holds.
Status Seal(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce,
            const unsigned char* in, size_t len, unsigned char* out);

// Opens `len` bytes at `in` (ciphertext followed by its tag) into `out`. A
// null `key` reuses the key the context holds. False when the tag does not
// match (or `len` cannot hold one); the output is then to be ignored.
bool Open(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce,
          const unsigned char* in, size_t len, unsigned char* out);

}  // namespace kestrel::crypto::age_detail
