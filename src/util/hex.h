// Lower-case hexadecimal text of bytes. Header-only: the JSON encoder, which
// is also built without the rest of this library, uses it too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrel {

// Appends the two hexadecimal digits of `byte`.
inline void AppendHexByte(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0xF];
}

// Two hexadecimal digits for each of `size` bytes at `data`.
inline std::string HexEncode(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) AppendHexByte(out, bytes[i]);
  return out;
}
inline std::string HexEncode(std::string_view bytes) {
  return HexEncode(bytes.data(), bytes.size());
}

}  // namespace kestrel
