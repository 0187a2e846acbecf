/*
 * Parses the CSV text of a hash list into records and computes digests with OpenSSL.
 * HashListReader::Next drives the parse: Fill loads a new block once the old one is used up, and
 * Field reads one field and leaves its terminator for Next to judge. A failed read is kept in
 * error_ and looks like the end of input to AtEnd, so error_ is looked at before a record is
 * called incomplete. ParseHashList runs the same reader over text in memory.
 */
#include "hash_list.h"

#include "input.h"
#include "util/hex.h"
#include "util/strings.h"

namespace kestrel::verify {

Result<std::optional<HashRecord>> HashListReader::Next() {
  if (!Fill()) return std::unexpected(*error_);
  if (AtEnd()) return std::optional<HashRecord>();
  HashRecord r;
  r.line = line_;
  // Reset per record, not per field: path and digest share the kMaxRecord limit.
  record_bytes_ = 0;
  if (auto s = Field(r.path); !s) return std::unexpected(s.error());
  if (AtEnd() || Peek() != ',') {
    if (error_) return std::unexpected(*error_);
    return Failf("line {}: a record needs two fields, path and sha256", r.line);
  }
  Take();
  if (auto s = Field(r.sha256); !s) return std::unexpected(s.error());
  if (AtEnd()) {
    if (error_) return std::unexpected(*error_);
    return Failf("line {}: the record does not end with a line feed", line_);
  }
  if (Peek() == ',') return Failf("line {}: more than two fields", line_);
  // Field stops at a comma, a line feed or the end, and two of these are ruled out above.
  Take();  // the line feed
  ++line_;
  if (r.path.empty()) return Failf("line {}: empty path", r.line);
  // A CR before the line feed stays in the field, so a CRLF list fails here with 65 characters
  // instead of 64.
  if (!IsSha256Hex(r.sha256)) {
    return Failf("line {}: {} is not a SHA-256 digest (64 lower-case hex digits)", r.line,
                 Quote(r.sha256));
  }
  return std::optional<HashRecord>(std::move(r));
}

bool HashListReader::Fill() {
  if (pos_ < buf_.size() || eof_ || error_) return !error_;
  buf_.resize(64 * 1024);
  auto n = src_.Read(buf_.data(), buf_.size());
  if (!n) {
    error_ = n.error();
    buf_.clear();
    return false;
  }
  buf_.resize(*n);
  pos_ = 0;
  if (*n == 0) eof_ = true;
  return true;
}

bool HashListReader::AtEnd() { return !Fill() || pos_ >= buf_.size(); }

// One field; stops on the character after it (',' or '\n'), which is left.
Status HashListReader::Field(std::string& value) {
  value.clear();
  auto grow = [&]() -> Status {
    if (++record_bytes_ > kMaxRecord) {
      return Failf("line {}: a record is longer than {}", line_, SizeText(kMaxRecord));
    }
    return {};
  };
  if (!AtEnd() && Peek() == '"') {
    // Line feeds inside the quotes advance line_, so the opening line is kept for the message.
    const size_t start = line_;
    Take();
    for (;;) {
      if (AtEnd()) {
        if (error_) return std::unexpected(*error_);
        return Failf("line {}: unterminated quoted field", start);
      }
      if (auto s = grow(); !s) return s;
      const char c = Take();
      if (c == '"') {
        // A second quote means a literal one: "a""b" yields a"b. AtEnd refills first, so the pair
        // may straddle two blocks.
        if (!AtEnd() && Peek() == '"') {
          value += '"';
          Take();
          continue;
        }
        break;
      }
      if (c == '\n') ++line_;
      value += c;
    }
    if (!AtEnd() && Peek() != ',' && Peek() != '\n') {
      return Failf("line {}: text after a quoted field", line_);
    }
    return {};
  }
  while (!AtEnd() && Peek() != ',' && Peek() != '\n') {
    if (Peek() == '"') return Failf("line {}: a quote inside an unquoted field", line_);
    if (auto s = grow(); !s) return s;
    value += Take();
  }
  return {};
}

Result<std::vector<HashRecord>> ParseHashList(std::string_view text) {
  StringReader src(text);
  HashListReader reader(src);
  std::vector<HashRecord> out;
  for (;;) {
    auto r = reader.Next();
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}
std::string Shown(std::string_view path) {
  std::string quoted = Quote(path);
  // Two extra characters and an unchanged middle mean Quote escaped nothing. Spaces at either end
  // still force quotes, as they would be invisible in the report.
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
  // Finalising ends the context's use; this makes it ready for the next Update.
  EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  return HexEncode(md, len);
}

Hash::Hash(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), md, nullptr);
}

void Hash::Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

// Unlike Sha256::Finish, this does not start the context again, so one Hash object yields one
// digest.
std::string Hash::Raw() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_.get(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace kestrel::verify
