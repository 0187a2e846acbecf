// SHA-256 computed as bytes pass: the digest of a stream without a second
// read of it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/io.h"

namespace kestrel::crypto {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything given so far, as 64 lower-case hexadecimal
  // digits. The state is kept: later updates continue the same stream.
  std::string HexDigest() const;
  // Bytes given so far.
  uint64_t size() const { return size_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t size_ = 0;
};

// Passes every byte on to `out` and hashes what `out` accepted.
class HashingWriter : public Writer {
 public:
  explicit HashingWriter(Writer& out) : out_(out) {}
  Status Write(std::string_view data) override {
    if (auto s = out_.Write(data); !s) return s;
    hash_.Update(data);
    return {};
  }
  const Sha256& hash() const { return hash_; }

 private:
  Writer& out_;
  Sha256 hash_;
};

// Passes every byte on to `out` as it comes and hashes what `out` accepted
// in batches of about kBatch bytes, each on a thread of its own while the
// next one gathers: a stream of small writes (encrypted chunks) is hashed
// off the writer's thread. hash() is that of every byte `out` accepted.
class BatchedHashingWriter : public Writer {
 public:
  static constexpr size_t kBatch = size_t{1} << 20;

  explicit BatchedHashingWriter(Writer& out);
  ~BatchedHashingWriter() override;
  BatchedHashingWriter(const BatchedHashingWriter&) = delete;
  BatchedHashingWriter& operator=(const BatchedHashingWriter&) = delete;

  Status Write(std::string_view data) override;
  // Waits for the batch being hashed and hashes what gathered since.
  const Sha256& hash();

 private:
  void AwaitHash();

  Writer& out_;
  Sha256 hash_;
  std::string batch_;    // bytes written, not yet handed to the hasher
  std::string hashing_;  // the batch with the hasher
  bool busy_ = false;
  struct Hasher;
  std::unique_ptr<Hasher> hasher_;
};

}  // namespace kestrel::crypto
