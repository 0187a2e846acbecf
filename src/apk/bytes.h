// Little-endian reading over untrusted bytes. A ByteReader never reads past
// its view: every getter fails instead, so parsers can chain calls and check
// once per record. The integer helpers (Le16, Le32, ...) are util/le.h's.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "util/le.h"

namespace kestrel::apk {

class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  size_t remaining() const { return data_.size(); }

  std::optional<uint32_t> U32() {
    if (data_.size() < 4) return std::nullopt;
    uint32_t v = Le32(data_.data());
    data_.remove_prefix(4);
    return v;
  }
  std::optional<uint64_t> U64() {
    if (data_.size() < 8) return std::nullopt;
    uint64_t v = Le64(data_.data());
    data_.remove_prefix(8);
    return v;
  }
  std::optional<std::string_view> Bytes(uint64_t n) {
    if (n > data_.size()) return std::nullopt;
    auto v = data_.substr(0, n);
    data_.remove_prefix(n);
    return v;
  }
  // A value preceded by its uint32 length, as the APK Signing Block nests them.
  std::optional<std::string_view> Prefixed() {
    auto n = U32();
    if (!n) return std::nullopt;
    return Bytes(*n);
  }

 private:
  std::string_view data_;
};

}  // namespace kestrel::apk
