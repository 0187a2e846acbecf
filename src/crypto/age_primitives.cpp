/*
 * Wraps the OpenSSL calls that the age format is built from. X25519Agree produces a shared secret,
 * X25519WrapKey mixes it with both public keys through Hkdf, and the result is a key for Seal or
 * Open, which handle one ChaCha20-Poly1305 message per call. The caller's cipher context carries
 * the key between those calls, so the first call on a context must pass one.
 */
#include "crypto/age_primitives.h"

#include <openssl/core_names.h>
#include <openssl/params.h>

#include <string>

#include "crypto/openssl_error.h"

namespace kestrel::crypto::age_detail {
namespace {

struct KdfDeleter {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};

}  // namespace

Status Hkdf(const unsigned char* ikm, size_t ikm_len, std::string_view salt, std::string_view info,
            unsigned char* out, size_t out_len) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(OpenSSLError("age: HKDF unavailable"));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(OpenSSLError("age: HKDF unavailable"));
  char digest[] = "SHA256";
  // Four parameters at most, plus the end marker. They hold pointers, not copies, so the buffers
  // must stay alive until EVP_KDF_derive returns.
  OSSL_PARAM params[5];
  size_t i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<unsigned char*>(ikm), ikm_len);
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<char*>(salt.data()), salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                  const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  if (EVP_KDF_derive(ctx.get(), out, out_len, params) != 1) {
    return std::unexpected(OpenSSLError("age: HKDF failed"));
  }
  return {};
}

Status X25519Agree(EVP_PKEY* own, const unsigned char* peer, Secret<32>& shared) {
  Pkey peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, 32));
  size_t shared_len = shared.size();
  PkeyCtx ctx(EVP_PKEY_CTX_new(own, nullptr));
  // The pointers are tested first, and the peer can be set only after EVP_PKEY_derive_init.
  if (!peer_key || !ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer_key.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &shared_len) != 1 || shared_len != 32) {
    return std::unexpected(OpenSSLError("age: X25519 key agreement failed"));
  }
  // A low-order peer point gives an all-zero secret; refuse it as the
  // reference implementation does (should OpenSSL ever let one through).
  static const unsigned char kZero[32] = {};
  if (CRYPTO_memcmp(shared.data(), kZero, 32) == 0) {
    return Fail("age: X25519 key agreement gave a low-order point");
  }
  return {};
}

Status X25519WrapKey(const Secret<32>& shared, const unsigned char* share,
                     const unsigned char* recipient, Secret<32>& wrap_key) {
  // 64 bytes, the share first. Sealing and opening must use the same order or they arrive at
  // different wrap keys.
  std::string salt(reinterpret_cast<const char*>(share), 32);
  salt.append(reinterpret_cast<const char*>(recipient), 32);
  return Hkdf(shared.data(), shared.size(), salt, kX25519Label, wrap_key.data(), wrap_key.size());
}

Status Seal(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce,
            const unsigned char* in, size_t len, unsigned char* out) {
  int n = 0;
  int fin = 0;
  // `out` needs room for len + kTagSize bytes. A null key goes with a null cipher, which keeps
  // both from the previous call and changes just the nonce.
  if (EVP_EncryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key, nonce) != 1 ||
      (len > 0 && EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) ||
      EVP_EncryptFinal_ex(ctx, out + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + len) != 1) {
    return std::unexpected(OpenSSLError("age: ChaCha20-Poly1305 failed"));
  }
  return {};
}

bool Open(EVP_CIPHER_CTX* ctx, const unsigned char* key, const unsigned char* nonce,
          const unsigned char* in, size_t len, unsigned char* out) {
  // Guards the subtraction below, which would wrap around.
  if (len < kTagSize) return false;
  const size_t text_len = len - kTagSize;
  int n = 0;
  int fin = 0;
  // EVP_DecryptFinal_ex compares the tag, so it must be set before. For 32 bytes of input the tag
  // starts at in + 16. False covers a wrong tag and a failed OpenSSL call alike, and `out` may
  // then hold unverified plaintext.
  return EVP_DecryptInit_ex(ctx, key ? EVP_chacha20_poly1305() : nullptr, nullptr, key, nonce) ==
             1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                             const_cast<unsigned char*>(in + text_len)) == 1 &&
         (text_len == 0 || EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(text_len)) == 1) &&
         EVP_DecryptFinal_ex(ctx, out + n, &fin) == 1;
}

}  // namespace kestrel::crypto::age_detail
