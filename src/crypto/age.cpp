#include "crypto/age.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "crypto/age_primitives.h"
#include "crypto/base64.h"
#include "crypto/bech32.h"
#include "crypto/key_text.h"
#include "crypto/openssl_error.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::crypto {
namespace {

using namespace age_detail;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
constexpr size_t kPayloadNonceSize = 16;

Status RandomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1)
    return std::unexpected(OpenSSLError("age: random source failed"));
  return {};
}

// Base64 of a stanza body, wrapped at 64 columns; the last line is always
// shorter than 64 characters (empty when the text fills whole lines).
std::string WrapBody(std::string_view body) {
  const std::string b64 = Base64EncodeUnpadded(body);
  std::string out;
  size_t i = 0;
  for (; i + kColumnsPerLine <= b64.size(); i += kColumnsPerLine) {
    out.append(b64, i, kColumnsPerLine);
    out += '\n';
  }
  out.append(b64, i);
  out += '\n';
  return out;
}

std::string_view AsText(const unsigned char* p, size_t n) {
  return std::string_view(reinterpret_cast<const char*>(p), n);
}

// Wraps `file_key` for `recipient`: returns the stanza's text.
Result<std::string> X25519Stanza(const X25519Recipient& recipient,
                                 const Secret<kFileKeySize>& file_key) {
  Pkey ephemeral(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!ephemeral) return std::unexpected(OpenSSLError("age: X25519 key generation failed"));
  std::array<unsigned char, 32> share{};
  size_t share_len = share.size();
  if (EVP_PKEY_get_raw_public_key(ephemeral.get(), share.data(), &share_len) != 1 ||
      share_len != 32) {
    return std::unexpected(OpenSSLError("age: X25519 key generation failed"));
  }
  Secret<32> shared;
  if (auto s = X25519Agree(ephemeral.get(), recipient.key.data(), shared); !s) {
    return std::unexpected(s.error());
  }
  Secret<32> wrap_key;
  if (auto s = X25519WrapKey(shared, share.data(), recipient.key.data(), wrap_key); !s) {
    return std::unexpected(s.error());
  }
  CipherCtx aead(EVP_CIPHER_CTX_new());
  if (!aead) return std::unexpected(OpenSSLError("age: cipher unavailable"));
  const unsigned char zero_nonce[12] = {};
  std::array<unsigned char, kFileKeySize + kTagSize> body{};
  if (auto s =
          Seal(aead.get(), wrap_key.data(), zero_nonce, file_key.data(), kFileKeySize, body.data());
      !s) {
    return std::unexpected(s.error());
  }

  std::string stanza = "-> X25519 " + Base64EncodeUnpadded(AsText(share.data(), 32)) + "\n";
  stanza += WrapBody(AsText(body.data(), body.size()));
  return stanza;
}

}  // namespace

Result<X25519Recipient> ParseX25519Recipient(std::string_view s) {
  auto decoded = Bech32Decode(s);
  if (!decoded) return Failf("malformed recipient {}: {}", Quote(s), decoded.error().message());
  if (decoded->hrp != "age") {
    return Failf("malformed recipient {}: invalid type {}", Quote(s), Quote(decoded->hrp));
  }
  if (decoded->data.size() != 32) {
    return Failf("malformed recipient {}: invalid X25519 public key", Quote(s));
  }
  X25519Recipient r;
  std::memcpy(r.key.data(), decoded->data.data(), 32);
  return r;
}

Result<X25519Recipient> ReadRecipientFile(const std::string& path, ReadFailure read_failure) {
  auto text = ReadKeyText(path);
  if (!text) {
    if (read_failure == ReadFailure::kAsIs) return std::unexpected(text.error());
    return Wrap(text.error(), "failed to read public key");
  }
  return ParseKeyText(*text, path);
}

struct AgeWriter::Cipher {
  CipherCtx ctx{EVP_CIPHER_CTX_new()};
  bool keyed = false;
};

AgeWriter::AgeWriter(Writer* dst) : dst_(dst), cipher_(std::make_unique<Cipher>()) {
  plain_.reserve(kChunkSize);
  sealed_.resize(kChunkSize + kTagSize);
}

AgeWriter::~AgeWriter() {
  OPENSSL_cleanse(payload_key_.data(), payload_key_.size());
  if (!plain_.empty()) OPENSSL_cleanse(plain_.data(), plain_.size());
}

Result<std::unique_ptr<AgeWriter>> AgeWriter::New(Writer& dst, const X25519Recipient& recipient) {
  std::unique_ptr<AgeWriter> w(new AgeWriter(&dst));
  if (auto s = w->Start(recipient); !s) return std::unexpected(s.error());
  return w;
}

Status AgeWriter::Start(const X25519Recipient& recipient) {
  if (!cipher_->ctx) return std::unexpected(OpenSSLError("age: cipher unavailable"));
  Secret<kFileKeySize> file_key;
  if (auto s = RandomBytes(file_key.data(), file_key.size()); !s) return s;

  auto stanza = X25519Stanza(recipient, file_key);
  if (!stanza) return std::unexpected(stanza.error());
  std::string header(kVersionLine);
  header += '\n';
  header += *stanza;
  header += "---";

  Secret<32> mac_key;
  if (auto s = Hkdf(file_key.data(), file_key.size(), {}, "header", mac_key.data(), 32); !s)
    return s;
  unsigned char mac[32];
  size_t mac_len = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, mac_key.data(), 32,
                reinterpret_cast<const unsigned char*>(header.data()), header.size(), mac,
                sizeof mac, &mac_len) == nullptr ||
      mac_len != sizeof mac) {
    return std::unexpected(OpenSSLError("age: HMAC failed"));
  }
  header += ' ';
  header += Base64EncodeUnpadded(AsText(mac, sizeof mac));
  header += '\n';

  unsigned char nonce[kPayloadNonceSize];
  if (auto s = RandomBytes(nonce, sizeof nonce); !s) return s;
  if (auto s = Hkdf(file_key.data(), file_key.size(), AsText(nonce, sizeof nonce), "payload",
                    payload_key_.data(), payload_key_.size());
      !s) {
    return s;
  }
  header.append(AsText(nonce, sizeof nonce));
  return dst_->Write(header);
}

Status AgeWriter::SealChunk(const unsigned char* data, size_t size, bool last) {
  nonce_[11] = last ? 1 : 0;
  const unsigned char* key = cipher_->keyed ? nullptr : payload_key_.data();
  if (auto s = Seal(cipher_->ctx.get(), key, nonce_.data(), data, size, sealed_.data()); !s) {
    return s;
  }
  cipher_->keyed = true;
  // The counter is 88 bits wide; a payload never comes near its end.
  for (int i = 10; i >= 0 && ++nonce_[static_cast<size_t>(i)] == 0; --i) {
  }
  return dst_->Write(AsText(sealed_.data(), size + kTagSize));
}

Status AgeWriter::Write(std::string_view data) {
  if (closed_) return Fail("age: write after close");
  if (!failed_) return failed_;
  auto fail = [&](Status s) {
    failed_ = s;
    return s;
  };
  while (!data.empty()) {
    // A full chunk is sealed only once more data shows that it is not the last.
    if (plain_.size() == kChunkSize) {
      if (auto s = SealChunk(plain_.data(), plain_.size(), false); !s) return fail(s);
      plain_.clear();
    }
    if (plain_.empty() && data.size() > kChunkSize) {
      // More follows this chunk: seal it straight from the caller's buffer.
      if (auto s =
              SealChunk(reinterpret_cast<const unsigned char*>(data.data()), kChunkSize, false);
          !s) {
        return fail(s);
      }
      data.remove_prefix(kChunkSize);
      continue;
    }
    const size_t at = plain_.size();
    const size_t n = std::min(kChunkSize - at, data.size());
    plain_.resize(at + n);
    std::memcpy(plain_.data() + at, data.data(), n);
    data.remove_prefix(n);
  }
  return {};
}

Status AgeWriter::Close() {
  if (closed_) return close_result_;
  closed_ = true;
  if (!failed_) {
    close_result_ = failed_;
  } else {
    close_result_ = SealChunk(plain_.data(), plain_.size(), true);
    OPENSSL_cleanse(plain_.data(), plain_.size());
    plain_.clear();
  }
  OPENSSL_cleanse(payload_key_.data(), payload_key_.size());
  return close_result_;
}

}  // namespace kestrel::crypto
