#include "acquisition/sealed_spool.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "crypto/sha256.h"

namespace kestrel::acquisition {
namespace {

EVP_CIPHER_CTX* NewContext(const unsigned char* key, const unsigned char* iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// ChaCha20 is a stream cipher: the same operation encrypts and decrypts.
Status Apply(EVP_CIPHER_CTX* ctx, std::string_view in, std::string& out) {
  out.resize(in.size());
  int n = 0;
  if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(n) != in.size()) {
    return Fail("the spool's cipher failed");
  }
  return {};
}

constexpr size_t kPiece = 1 << 20;

}  // namespace

Result<std::unique_ptr<SealedSpool>> SealedSpool::Create() {
  std::unique_ptr<SealedSpool> spool(new SealedSpool());
  if (RAND_bytes(spool->key_, sizeof spool->key_) != 1 ||
      RAND_bytes(spool->iv_, sizeof spool->iv_) != 1) {
    return Fail("failed to make a scratch key: the random source failed");
  }
  auto file = platform::CreateTemp("kestrel-spool-");
  if (!file) return Wrap(file.error(), "failed to make a scratch file");
  // Unnamed from the start: only the open descriptor reaches it.
  (void)platform::Remove(file->path());
  spool->file_ = std::move(*file);
  spool->enc_ = NewContext(spool->key_, spool->iv_);
  if (spool->enc_ == nullptr) return Fail("the spool's cipher could not be set up");
  return spool;
}

SealedSpool::~SealedSpool() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  OPENSSL_cleanse(key_, sizeof key_);
}

Status SealedSpool::Write(std::string_view data) {
  std::string sealed;
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kPiece);
    if (auto s = Apply(static_cast<EVP_CIPHER_CTX*>(enc_), piece, sealed); !s) return s;
    if (auto s = file_.Write(sealed); !s) return Wrap(s.error(), "failed to write the scratch file");
    size_ += piece.size();
    data.remove_prefix(piece.size());
  }
  return {};
}

Result<std::string> SealedSpool::Replay(Writer& out) {
  EVP_CIPHER_CTX* dec = NewContext(key_, iv_);
  if (dec == nullptr) return Fail("the spool's cipher could not be set up");
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> owned(dec, EVP_CIPHER_CTX_free);
  crypto::Sha256 hash;
  std::string buf(kPiece, '\0'), plain;
  uint64_t at = 0;
  while (at < size_) {
    auto n = file_.ReadAt(buf.data(), std::min<uint64_t>(buf.size(), size_ - at), at);
    if (!n) return Wrap(n.error(), "failed to read the scratch file");
    if (*n == 0) return Fail("the scratch file is shorter than what was written to it");
    if (auto s = Apply(dec, std::string_view(buf.data(), *n), plain); !s) {
      return std::unexpected(s.error());
    }
    hash.Update(plain);
    if (auto s = out.Write(plain); !s) return std::unexpected(s.error());
    at += *n;
  }
  return hash.HexDigest();
}

}  // namespace kestrel::acquisition
