#include "hash_list.h"

#include "util/hex.h"
#include "util/strings.h"

namespace kestrel::verify {

Result<std::vector<HashRecord>> ParseHashList(std::string_view text) {
  std::vector<HashRecord> out;
  size_t i = 0;
  size_t line = 1;
  // One field; `i` ends on the character after it (',' or '\n').
  auto field = [&](std::string& value) -> Status {
    value.clear();
    if (i < text.size() && text[i] == '"') {
      const size_t start = line;
      ++i;
      for (;;) {
        if (i >= text.size()) return Failf("line {}: unterminated quoted field", start);
        const char c = text[i++];
        if (c == '"') {
          if (i < text.size() && text[i] == '"') {
            value += '"';
            ++i;
            continue;
          }
          break;
        }
        if (c == '\n') ++line;
        value += c;
      }
      if (i < text.size() && text[i] != ',' && text[i] != '\n') {
        return Failf("line {}: text after a quoted field", line);
      }
      return {};
    }
    while (i < text.size() && text[i] != ',' && text[i] != '\n') {
      if (text[i] == '"') return Failf("line {}: a quote inside an unquoted field", line);
      value += text[i++];
    }
    return {};
  };

  while (i < text.size()) {
    HashRecord r;
    r.line = line;
    if (auto s = field(r.path); !s) return std::unexpected(s.error());
    if (i >= text.size() || text[i] != ',') {
      return Failf("line {}: a record needs two fields, path and sha256", r.line);
    }
    ++i;
    if (auto s = field(r.sha256); !s) return std::unexpected(s.error());
    if (i >= text.size()) return Failf("line {}: the record does not end with a line feed", line);
    if (text[i] == ',') return Failf("line {}: more than two fields", line);
    ++i;  // the line feed
    if (r.path.empty()) return Failf("line {}: empty path", r.line);
    if (!IsSha256Hex(r.sha256)) {
      return Failf("line {}: {} is not a SHA-256 digest (64 lower-case hex digits)", r.line,
                   Quote(r.sha256));
    }
    out.push_back(std::move(r));
    ++line;
  }
  return out;
}

std::string Shown(std::string_view path) {
  std::string quoted = Quote(path);
  if (quoted.size() == path.size() + 2 && quoted.compare(1, path.size(), path) == 0 &&
      !path.empty() && path.front() != ' ' && path.back() != ' ' &&
      path.find('"') == std::string_view::npos) {
    return std::string(path);
  }
  return quoted;
}

bool IsSha256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

std::string Sha256::Finish() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  return HexEncode(md, len);
}

}  // namespace kestrel::verify
