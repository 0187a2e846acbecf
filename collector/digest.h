// Streaming MD5 (RFC 1321), SHA-1, SHA-256 and SHA-512 (FIPS 180-4).
//
// The collector is a static executable for 32-bit ARM as well as 64-bit ARM
// and links nothing but the C and C++ runtimes, so the four digests are
// written here in portable C++. Each object takes the content in pieces of
// any size through Update() and keeps only one block, so memory stays
// bounded however large the input. Finish() may be called once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrel::collector {

class Md5 {
 public:
  static constexpr size_t kSize = 16;
  Md5();
  void Update(const void* data, size_t len);
  std::array<uint8_t, kSize> Finish();

 private:
  void Block(const uint8_t* p);
  uint32_t h_[4];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

class Sha1 {
 public:
  static constexpr size_t kSize = 20;
  Sha1();
  void Update(const void* data, size_t len);
  std::array<uint8_t, kSize> Finish();

 private:
  void Block(const uint8_t* p);
  uint32_t h_[5];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

class Sha256 {
 public:
  static constexpr size_t kSize = 32;
  Sha256();
  void Update(const void* data, size_t len);
  std::array<uint8_t, kSize> Finish();

 private:
  void Block(const uint8_t* p);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

class Sha512 {
 public:
  static constexpr size_t kSize = 64;
  Sha512();
  void Update(const void* data, size_t len);
  std::array<uint8_t, kSize> Finish();

 private:
  void Block(const uint8_t* p);
  uint64_t h_[8];
  uint8_t buf_[128];
  size_t used_ = 0;
  uint64_t total_ = 0;
};

// Lower-case hexadecimal of `len` bytes.
std::string Hex(const uint8_t* data, size_t len);
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& d) {
  return Hex(d.data(), N);
}

// The four digests of one content, fed in one pass.
struct Digests {
  std::string md5, sha1, sha256, sha512;
};
class MultiDigest {
 public:
  void Update(const void* data, size_t len) {
    md5_.Update(data, len);
    sha1_.Update(data, len);
    sha256_.Update(data, len);
    sha512_.Update(data, len);
  }
  Digests Finish() {
    return {Hex(md5_.Finish()), Hex(sha1_.Finish()), Hex(sha256_.Finish()), Hex(sha512_.Finish())};
  }

 private:
  Md5 md5_;
  Sha1 sha1_;
  Sha256 sha256_;
  Sha512 sha512_;
};

}  // namespace kestrel::collector
