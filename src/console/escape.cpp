#include "console/escape.h"

#include <fmt/format.h>

#include <cstdint>

#include "util/utf8.h"

namespace kestrel::console {
namespace {

// Characters that reorder the text around them on screen, so that a name
// shown on the console would read differently from what it is.
bool IsBidiControl(uint32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t r = 0;
    size_t n = DecodeUtf8(text, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (r == '\n' || r == '\t') {
      out += static_cast<char>(r);
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if ((r >= 0x80 && r < 0xA0) || IsBidiControl(r)) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace kestrel::console
