// File listings of the device: the record of one listed file, and the
// readers of the two line formats that produce it (the device's own `find`
// with a print format, and the collector's JSON lines).
//
// Listings of "/" run to hundreds of thousands of lines, so they are read as
// they arrive: LineSink cuts the stream into lines and hands each one on, and
// the listing operations of the ADB handle and the collector give each record
// to a callback instead of holding the whole output. The device is not
// trusted: a line longer than the cap is skipped (and counted) rather than
// buffered, and the line readers accept only values that fit their fields.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::adb {

// One file entry. Fields in the order of their JSON keys; every key is always
// written, also when the listing left the field empty.
struct FileInfo {
  std::string Path;
  int64_t Size = 0;
  std::string Mode;
  uint32_t UserId = 0;
  std::string UserName;
  uint32_t GroupId = 0;
  std::string GroupName;
  int64_t ChangeTime = 0;
  int64_t ModifiedTime = 0;
  int64_t AccessTime = 0;
  std::string Error;
  std::string Context;
  std::string SHA1;
  std::string SHA256;
  std::string SHA512;
  std::string MD5;

  void WriteJson(json::Writer& w) const;
  bool operator==(const FileInfo&) const = default;
};

// The key that carries a name's bytes in hex, on records whose name is not
// valid UTF-8 (JSON text shows such bytes as U+FFFD only).
inline constexpr std::string_view kPathHexKey = "path_hex";

bool IsValidUtf8(std::string_view s);
std::string HexBytes(std::string_view s);
// The bytes of lower- or upper-case hex digits; nothing when `hex` is not.
std::optional<std::string> FromHex(std::string_view hex);

// How ADB::ListFiles lists a folder: every path below it through the
// device's find, or the names in it through ls.
enum class ListBy { kFind, kLs };

// Receives the records of a listing one by one, in output order. An error
// stops the listing and is returned by it unchanged.
using FileFn = std::function<Status(FileInfo&&)>;

// The print format of the full `find` listing, as one word of the device's
// shell: quoted, each record ending in a NUL (find's "\0"), so that a name
// holding a line feed is read whole and a line that is not a record costs
// no record.
inline constexpr std::string_view kFindFullFormat = "'%T@ %m %s %u %g %p\\0'";

// The longest line a listing buffers. A path is at most a few KiB even when
// every byte is escaped; anything longer is not a record.
inline constexpr size_t kMaxLineLength = 1 << 20;

// One line of the full `find` listing: modification time (seconds, with a
// fraction), permission bits, size, owner, group, then the path, separated by
// single blanks as the print format writes them. The path is the rest of the
// line after the group and one blank, byte for byte. Nothing when the line
// holds fewer than six fields, or does not begin with a number and octal
// permission bits (the rest of a name that holds a line feed). A time that
// does not fit or a size that does not parse stays 0.
std::optional<FileInfo> ParseFindFullLine(std::string_view line);

// One NUL-ended record of the full `find` listing, whose path may hold line
// feeds. Lines in front of it that are not a record's beginning (text that
// reached the output between two records) are skipped, and counted in
// `skipped`; nothing when no record is left.
std::optional<FileInfo> ParseFindFullRecord(std::string_view record, size_t& skipped);

// One line of the collector's file listing: a JSON object whose known keys
// fill the record (unknown keys are ignored, a null value leaves its field
// empty; kPathHexKey gives the name's own bytes). Nothing when the line is not such an object, when
// a value does not fit its field (a negative or too large number, a fraction, a string where a
// number belongs, ...), or when it nests deeper than any record does.
std::optional<FileInfo> ParseCollectorLine(std::string_view line);

// Cuts a byte stream into lines (without their line feed, or the byte given
// as `end`) and gives each to
// `fn` as soon as it is complete. A line longer than `max_line` is dropped
// whole and counted; the memory held is at most `max_line` bytes.
class LineSink : public Writer {
 public:
  using LineFn = std::function<Status(std::string_view line)>;
  explicit LineSink(LineFn fn, size_t max_line = kMaxLineLength, char end = '\n')
      : fn_(std::move(fn)), max_line_(max_line), end_(end) {}

  Status Write(std::string_view data) override;
  // Hands on the last line when the stream did not end with a line feed.
  Status Finish();
  // Lines dropped for their length.
  uint64_t overlong() const { return overlong_; }

 private:
  LineFn fn_;
  size_t max_line_;
  char end_;  // what ends a line
  std::string partial_;
  bool skipping_ = false;
  uint64_t overlong_ = 0;
};

}  // namespace kestrel::adb
