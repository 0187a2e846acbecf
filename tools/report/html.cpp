/*
 * Turns values into the strings that the report page shows: escaped text, grouped numbers, byte
 * sizes and shell words. The escaping and the check for faithful copying walk the input in the
 * same way and share one list of escaped runes, so a change to one must be made in the other. A
 * path meant for a command is quoted for the shell first and escaped for HTML afterwards.
 */
#include "report/html.h"

#include <fmt/format.h>

#include <cstdint>

#include "util/utf8.h"

namespace kestrel::report {
namespace {

// The runes that Text() writes as visible \uXXXX escapes: C1 controls and
// the bidirectional marks, overrides and isolates.
bool Escaped(uint32_t rune) {
  bool c1 = rune >= 0x80 && rune <= 0x9f;
  bool bidi = (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069) ||
              rune == 0x200e || rune == 0x200f || rune == 0x061c;
  return c1 || bidi;
}

}  // namespace

// One pass over the input: each branch writes its output, advances i and continues the loop, so no
// byte is escaped twice.
std::string Text(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        ++i;
        continue;
      case '<':
        out += "&lt;";
        ++i;
        continue;
      case '>':
        out += "&gt;";
        ++i;
        continue;
      case '"':
        out += "&quot;";
        ++i;
        continue;
      case '\'':
        out += "&#39;";
        ++i;
        continue;
      default:
        break;
    }
    // Tab and newline are included: a newline in a file name shows as \x0a.
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = DecodeUtf8(s, i, rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is skipped, so decoding can resume at a valid character right after a broken
      // one.
      ++i;
      continue;
    }
    if (Escaped(rune)) {
      out += fmt::format("\\u{:04x}", rune);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

// Markup characters pass, because a browser turns their references back into the same characters.
bool CopiesIntact(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = DecodeUtf8(s, i, rune);
    if (n == 0 || Escaped(rune)) return false;
    i += n;
  }
  return true;
}

std::string Count(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits left are a multiple of three: in 1234 before the 2.
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string Bytes(uint64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  static const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n);
  // The first division moves this to 0: 1536 becomes 1.5 and "KiB".
  int u = -1;
  while (v >= 1024 && u < 5) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string ShellWord(std::string_view path) {
  // An empty path needs quotes, or the word would vanish from the command.
  bool plain = !path.empty();
  for (char c : path) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == ',';
    if (!ok) plain = false;
  }
  if (plain) return std::string(path);
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace kestrel::report
