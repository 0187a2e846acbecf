// The small readers and writers of untrusted text: the quoted form of
// messages, console escaping, CSV fields of the hash list, JSON strings, and
// the archive entry name rule. Each is checked against what it promises, so
// that a wrong result is a finding too, not only a crash.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "acquisition/secure.h"
#include "archive/entry_name.h"
#include "console/escape.h"
#include "json/json.h"
#include "util/strings.h"

using namespace kestrel;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool HasComponent(std::string_view name, std::string_view component) {
  size_t start = 0;
  for (;;) {
    size_t end = name.find('/', start);
    if (name.substr(start, end - start) == component) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Strict UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF),
// written here independently of the code under test.
bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t r = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char t = s[i + k];
      if ((t & 0xc0) != 0x80) return false;
      r = r << 6 | (t & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (r < kMin[n] || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);

  // Quote: one line of printable text between double quotes.
  std::string q = Quote(s);
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  for (unsigned char c : q) Check(c >= 0x20 && c != 0x7f);

  // Escape: no control character but line feed and tab, no C1 control, no
  // bidirectional override, valid UTF-8.
  std::string e = console::Escape(s);
  for (unsigned char c : e) Check(c >= 0x20 ? c != 0x7f : (c == '\n' || c == '\t'));
  Check(e.find("\xc2\x9b") == std::string::npos && e.find("\xe2\x80\xae") == std::string::npos);
  Check(ValidUtf8(e));

  // CsvField: read back as CSV gives the field.
  std::string f = acquisition::CsvField(s);
  if (f.size() >= 2 && f.front() == '"' && f != s) {
    std::string back;
    for (size_t i = 1; i + 1 < f.size(); ++i) {
      back += f[i];
      if (f[i] == '"') Check(f[++i] == '"');
    }
    Check(back == s);
  } else {
    Check(f == s);
    Check(s.find_first_of(",\"\r\n") == std::string_view::npos);
  }

  // JSON strings: decodable, without <, > and &, and the text itself when it
  // was valid UTF-8.
  std::string out;
  json::Writer w(out, 4);
  w.String(s);
  Check(out.find_first_of("<>&") == std::string::npos);
  auto parsed = nlohmann::json::parse(out, nullptr, false);
  Check(parsed.is_string());
  if (ValidUtf8(s)) Check(parsed.get<std::string>() == s);

  // Entry names: an accepted name cannot leave the extraction folder.
  if (archive::validateZipEntryName(s)) {
    Check(!s.empty() && s.front() != '/');
    Check(s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos);
    Check(!HasComponent(s, ".."));
    Check(!(s.size() >= 2 && s[1] == ':'));
  }
  return 0;
}
