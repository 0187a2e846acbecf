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

}  // namespace kestrel::crypto
