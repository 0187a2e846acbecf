// The hash list of an acquisition (hashes.csv) and the digest helpers that
// check it: CSV without a header, one "path,sha256" record per line, a field
// double-quoted (inner quotes doubled) when it holds a comma, a quote, CR or
// LF or begins with white space; the digest is 64 lower-case hex digits.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::verify {

struct HashRecord {
  std::string path;
  std::string sha256;
  size_t line = 0;  // where the record begins, from 1
};

// Reads the list one record at a time from a stream, so that memory holds
// one block and one record (at most kMaxRecord bytes) whatever the list's
// size. Errors name the line: "line N: <reason>".
class HashListReader {
 public:
  static constexpr size_t kMaxRecord = 64 * 1024;
  explicit HashListReader(Reader& src) : src_(src) {}
  // The next record, nullopt at the end of the list.
  Result<std::optional<HashRecord>> Next();

 private:
  bool Fill();
  bool AtEnd();
  char Peek() const { return buf_[pos_]; }
  char Take() { return buf_[pos_++]; }
  Status Field(std::string& value);

  Reader& src_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> error_;
  size_t line_ = 1;
  size_t record_bytes_ = 0;
};

// Parses a whole list held in memory.
Result<std::vector<HashRecord>> ParseHashList(std::string_view text);

// A path as it is shown to the examiner: as it stands when it is plain
// printable text, otherwise quoted with escapes, so a hostile name can
// neither break a line of the report nor drive the terminal.
std::string Shown(std::string_view path);

// SHA-256 over data given in pieces.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view data);
  void Update(const char* data, size_t size) { Update(std::string_view(data, size)); }
  // The lower-case hex digest; the hasher starts over afterwards.
  std::string Finish();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// A digest with any of OpenSSL's algorithms, as raw bytes.
class Hash {
 public:
  explicit Hash(const EVP_MD* md);
  void Update(std::string_view data);
  std::string Raw();

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// True for 64 lower-case hex digits.
bool IsSha256Hex(std::string_view s);

}  // namespace kestrel::verify
