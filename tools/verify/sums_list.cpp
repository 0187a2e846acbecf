#include "sums_list.h"

#include "hash_list.h"
#include "input.h"
#include "util/strings.h"

namespace kestrel::verify {
namespace {

// A name is at most a path of the phone's (4096 bytes), escaped.
constexpr size_t kMaxLine = 64 * 1024;

Result<std::string> Unescape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '\\') {
      out += name[i];
      continue;
    }
    if (++i == name.size()) return Fail("the name ends in a lone backslash");
    switch (name[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      default:
        return Failf("unknown escape \"\\{}\" in the name", name[i]);
    }
  }
  return out;
}

}  // namespace

Result<SumsLine> ParseSumsLine(std::string_view text) {
  const bool escaped = text.starts_with('\\');
  if (escaped) text.remove_prefix(1);
  SumsLine out;
  if (text.size() < 67 || text[64] != ' ' || text[65] != ' ' || !IsSha256Hex(text.substr(0, 64))) {
    return Fail("not \"<sha256>  <name>\" (64 lower-case hex digits, two blanks, the name)");
  }
  out.sha256 = std::string(text.substr(0, 64));
  std::string_view name = text.substr(66);
  if (name.find('\0') != std::string_view::npos) return Fail("the name holds a NUL byte");
  if (escaped) {
    auto n = Unescape(name);
    if (!n) return std::unexpected(n.error());
    out.name = std::move(*n);
  } else {
    if (name.find('\\') != std::string_view::npos || name.find('\r') != std::string_view::npos) {
      return Fail("a backslash or carriage return in a name that is not escaped");
    }
    out.name = std::string(name);
  }
  return out;
}

Result<SumsList> ReadSumsList(Reader& src, LastLine last) {
  SumsList out;
  LineReader lines(src, kMaxLine);
  for (;;) {
    auto text = lines.Next();
    if (!text) return std::unexpected(text.error());
    if (!*text) return out;
    if (!lines.terminated()) {
      if (last == LastLine::kMayBeTorn) {
        out.torn = std::string(**text);
        return out;
      }
      return Failf("line {}: the list does not end with a line feed", lines.line());
    }
    auto line = ParseSumsLine(**text);
    if (!line) return Failf("line {}: {}", lines.line(), line.error());
    line->line = lines.line();
    out.lines.push_back(std::move(*line));
  }
}

}  // namespace kestrel::verify
