// UTF-8 decoding. Header-only: the JSON encoder, which is also built without
// the rest of this library (for the on-device collector), uses it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrel {

// Length of the valid UTF-8 sequence at s[i], setting `rune`; 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values past
// U+10FFFF are invalid). Requires i < s.size().
inline size_t DecodeUtf8(std::string_view s, size_t i, uint32_t& rune) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  if (b < 0x80) {
    rune = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    len = 2, rune = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, rune = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, rune = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (c & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

}  // namespace kestrel
