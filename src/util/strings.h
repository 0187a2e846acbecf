// Small string helpers shared by the whole program.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/hex.h"

namespace kestrel {

// Removes leading and trailing white space (blank, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);
// Splits at every occurrence of `sep`; "a\n" gives {"a", ""}; "" gives {""}.
std::vector<std::string> Split(std::string_view s, char sep);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string ToLower(std::string_view s);
// The text with its first letter in lower case, as system messages are shown
// ("No such file or directory" -> "no such file or directory").
std::string LowerFirst(std::string s);

// A double-quoted string literal with escapes for quotes, backslashes and
// every rune that is not printable (see util/printable_table.h); invalid
// UTF-8 bytes appear as \xNN.
std::string Quote(std::string_view s);

// The whole of `s` as a decimal number of type T (a leading '-' only where T
// is signed), or nothing: no space or other character, nothing out of range.
template <typename T>
std::optional<T> ParseDecimal(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace kestrel
