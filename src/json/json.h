// JSON encoding shared by the workstation program and the on-device
// collector (which is built for ARM without any library but the standard
// one, so this file depends on nothing else).
//
// The rules: keys are written in the order the caller gives them; strings
// escape '<', '>' and '&' as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// escapes, control characters as \n, \r, \t, \b, \f or \u00XX, and every byte
// that is not part of valid UTF-8 as \ufffd. Indented output puts each
// element on its own line, `indent` blanks per level, "key": value with one
// blank after the colon, and an empty object or array as {} or []. No newline
// follows the last bracket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::json {

// Appends `s` as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);
std::string EncodeString(std::string_view s);

// A time as RFC 3339 with up to nine fraction digits, trailing zeros
// dropped, and the zone as Z (offset 0) or +hh:mm.
//   unix_seconds: seconds since 1970-01-01T00:00:00Z; nanos: 0..999999999;
//   offset_seconds: the zone's offset east of UTC.
std::string FormatTime(int64_t unix_seconds, uint32_t nanos, int32_t offset_seconds);
// The zero time value, written for times that were never set.
inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Streams JSON text into a string. The caller may move the text out between
// values (take `out` and clear it) to keep memory bounded on large outputs.
class Writer {
 public:
  // indent: blanks per level; 0 writes compact JSON.
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The key of the next value inside an object.
  Writer& Key(std::string_view key);

  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Bool(bool value);
  Writer& Null();
  // A value already encoded as JSON (a big number, a nested document).
  Writer& Raw(std::string_view encoded);
  // A list of strings; `null` when `present` is false.
  Writer& StringList(const std::vector<std::string>& values, bool present = true);

  // Convenience: Key(k) followed by the value.
  Writer& Field(std::string_view key, std::string_view value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, const char* value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, const std::string& value) { return Key(key).String(value); }
  Writer& Field(std::string_view key, bool value) { return Key(key).Bool(value); }
  Writer& Field(std::string_view key, int64_t value) { return Key(key).Int(value); }
  Writer& Field(std::string_view key, int32_t value) { return Key(key).Int(value); }
  Writer& Field(std::string_view key, uint64_t value) { return Key(key).Uint(value); }
  Writer& Field(std::string_view key, uint32_t value) { return Key(key).Uint(value); }

  // The nesting depth: 0 once every container is closed.
  size_t depth() const { return stack_.size(); }

 private:
  void BeforeValue();
  Writer& Close(char bracket);
  void Newline(size_t level);

  struct Frame {
    bool object;
    size_t count;
  };
  std::string& out_;
  int indent_;
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

}  // namespace kestrel::json
