/*
 * Encrypts a byte stream into a temporary file as it arrives and decrypts it again, from the start
 * or at an offset. Create draws the key and IV, and Write appends through the one long-lived
 * context enc_, so a byte's place in the keystream matches its place in the file. Replay and
 * ReadAt rely on that match: each builds its own context from the same key and leaves enc_ where
 * the next Write needs it.
 */
#include "acquisition/sealed_spool.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "crypto/sha256.h"

namespace kestrel::acquisition {
namespace {

// The caller owns the returned context and must free it; on null there is nothing left to free.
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
  // A stream cipher gives out as many bytes as it takes in, so a different count is a failure too.
  if (EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()),
                        static_cast<int>(in.size())) != 1 ||
      static_cast<size_t>(n) != in.size()) {
    return Fail("the spool's cipher failed");
  }
  return {};
}

// Bounds the buffers of Write and Replay to 1 MiB however long the stream is, and keeps their
// lengths within the int that EVP takes.
constexpr size_t kPiece = 1 << 20;

}  // namespace

Result<std::unique_ptr<SealedSpool>> SealedSpool::Create() {
  std::unique_ptr<SealedSpool> spool(new SealedSpool());
  if (RAND_bytes(spool->key_, sizeof spool->key_) != 1 ||
      RAND_bytes(spool->iv_, sizeof spool->iv_) != 1) {
    return Fail("failed to make a scratch key: the random source failed");
  }
  // The IV's first four bytes are ChaCha20's block counter (little endian):
  // it starts at 0 so that any offset can be reached by setting it.
  std::fill(spool->iv_, spool->iv_ + 4, 0);
  auto file = platform::CreateTemp("kestrel-spool-");
  if (!file) return Wrap(file.error(), "failed to make a scratch file");
  // Unnamed from the start: only the open descriptor reaches it.
  (void)platform::Remove(file->path());
  spool->file_ = std::move(*file);
  // Must follow the zeroing of the counter bytes, because the context starts from the IV as it
  // stands here.
  spool->enc_ = NewContext(spool->key_, spool->iv_);
  if (spool->enc_ == nullptr) return Fail("the spool's cipher could not be set up");
  return spool;
}

SealedSpool::~SealedSpool() {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(enc_));
  // A plain fill this close to the object's end could be optimised away; OPENSSL_cleanse is not.
  OPENSSL_cleanse(key_, sizeof key_);
}

Status SealedSpool::Write(std::string_view data) {
  std::string sealed;
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kPiece);
    if (auto s = Apply(static_cast<EVP_CIPHER_CTX*>(enc_), piece, sealed); !s) return s;
    if (auto s = file_.Write(sealed); !s)
      return Wrap(s.error(), "failed to write the scratch file");
    // Counted after the file took the piece, so that readers are not offered bytes whose write
    // failed.
    size_ += piece.size();
    data.remove_prefix(piece.size());
  }
  return {};
}

Status SealedSpool::ReadAt(uint64_t offset, char* buf, size_t n) const {
  // Subtracting avoids the overflow that offset + n could have: with size_ 100, offset 90 and n
  // 20, 20 > 10 fails.
  if (offset > size_ || n > size_ - offset) return Fail("read past the end of the scratch file");
  if (n == 0) return {};
  // The cipher is positioned at the 64-byte block that holds `offset`.
  unsigned char iv[16];
  std::copy(iv_, iv_ + 16, iv);
  // For offset 200 and n 10 this is block 3: start is 192, skip is 8, and 18 bytes are read and
  // decrypted to return the last 10.
  uint64_t block = offset / 64;
  if (block > 0xffffffffu) return Fail("the scratch file is too large to be read at random");
  // Little endian, as the counter is read: block 258 gives the bytes 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<unsigned char>(block >> (8 * i));
  EVP_CIPHER_CTX* dec = NewContext(key_, iv);
  if (dec == nullptr) return Fail("the spool's cipher could not be set up");
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> owned(dec, EVP_CIPHER_CTX_free);
  const uint64_t start = block * 64;
  const size_t skip = static_cast<size_t>(offset - start);
  std::string sealed(skip + n, '\0'), plain;
  // A read may return less than asked for, so it is repeated until the range is full.
  for (size_t got = 0; got < sealed.size();) {
    auto r = file_.ReadAt(sealed.data() + got, sealed.size() - got, start + got);
    if (!r) return Wrap(r.error(), "failed to read the scratch file");
    if (*r == 0) return Fail("the scratch file is shorter than what was written to it");
    got += *r;
  }
  if (auto s = Apply(dec, sealed, plain); !s) return s;
  std::copy(plain.begin() + static_cast<std::ptrdiff_t>(skip), plain.end(), buf);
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
