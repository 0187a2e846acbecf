#include "crypto/sha256.h"

#include <openssl/evp.h>

#include "util/hex.h"
#include "util/side_thread.h"

namespace kestrel::crypto {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
  size_ += data.size();
}

std::string Sha256::HexDigest() const {
  // Finished on a copy, so the stream can go on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, state_->ctx);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy, md, &len);
  EVP_MD_CTX_free(copy);
  return HexEncode(md, len);
}

struct BatchedHashingWriter::Hasher {
  explicit Hasher(Sha256& hash) : thread([&hash](std::string_view piece) { hash.Update(piece); }) {}
  SideThread thread;
};

BatchedHashingWriter::BatchedHashingWriter(Writer& out)
    : out_(out), hasher_(std::make_unique<Hasher>(hash_)) {
  batch_.reserve(kBatch);
}

BatchedHashingWriter::~BatchedHashingWriter() { AwaitHash(); }

void BatchedHashingWriter::AwaitHash() {
  if (!busy_) return;
  hasher_->thread.Wait();
  busy_ = false;
}

Status BatchedHashingWriter::Write(std::string_view data) {
  if (auto s = out_.Write(data); !s) return s;
  batch_.append(data);
  if (batch_.size() >= kBatch) {
    AwaitHash();
    batch_.swap(hashing_);
    batch_.clear();
    hasher_->thread.Start(hashing_);
    busy_ = true;
  }
  return {};
}

const Sha256& BatchedHashingWriter::hash() {
  AwaitHash();
  hash_.Update(batch_);
  batch_.clear();
  return hash_;
}

}  // namespace kestrel::crypto
