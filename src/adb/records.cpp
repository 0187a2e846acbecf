// The records of the listings and their readers. Kept apart from the
// commands that produce them, so the readers can be built and fuzzed alone.
#include <charconv>
#include <cmath>

#include "adb/collector.h"
#include "adb/listing.h"
#include "adb/record_parser.h"
#include "util/strings.h"
#include "util/hex.h"
#include "util/utf8.h"

namespace kestrel::adb {

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t rune = 0;
    size_t n = DecodeUtf8(s, i, rune);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string HexBytes(std::string_view s) { return HexEncode(s); }

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

void FileInfo::WriteJson(json::Writer& w) const {
  w.BeginObject().Field("path", Path);
  // JSON text cannot hold bytes that are not UTF-8 (they are written as
  // U+FFFD): the name's own bytes follow, so that two such names stay apart.
  if (!IsValidUtf8(Path)) w.Field(std::string_view(kPathHexKey), HexBytes(Path));
  w.Field("size", Size)
      .Field("mode", Mode)
      .Field("user_id", UserId)
      .Field("user_name", UserName)
      .Field("group_id", GroupId)
      .Field("group_name", GroupName)
      .Field("changed_time", ChangeTime)
      .Field("modified_time", ModifiedTime)
      .Field("access_time", AccessTime)
      .Field("error", Error)
      .Field("context", Context)
      .Field("sha1", SHA1)
      .Field("sha256", SHA256)
      .Field("sha512", SHA512)
      .Field("md5", MD5)
      .EndObject();
}

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The next field of `line` from `at` on, skipping the white space before it.
std::string_view NextField(std::string_view line, size_t& at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  size_t start = at;
  while (at < line.size() && !IsBlank(line[at])) ++at;
  return line.substr(start, at - start);
}

// Whole seconds of a decimal time with a fraction ("1734430532.123"); 0 when
// it does not parse or does not fit.
int64_t Seconds(std::string_view field) {
  double v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size() || !std::isfinite(v)) return 0;
  v = std::trunc(v);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (v >= 9223372036854775808.0 || v < -9223372036854775808.0) return 0;
  return static_cast<int64_t>(v);
}

int64_t Integer(std::string_view field) {
  if (field.starts_with('+')) field.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end != field.data() + field.size()) return 0;
  return v;
}

records::Slot FileSlot(FileInfo& f, std::string_view key) {
  using records::Slot;
  if (key == "path") return Slot::Of(f.Path);
  if (key == "size") return Slot::Of(f.Size);
  if (key == "mode") return Slot::Of(f.Mode);
  if (key == "user_id") return Slot::Of(f.UserId);
  if (key == "user_name") return Slot::Of(f.UserName);
  if (key == "group_id") return Slot::Of(f.GroupId);
  if (key == "group_name") return Slot::Of(f.GroupName);
  if (key == "changed_time") return Slot::Of(f.ChangeTime);
  if (key == "modified_time") return Slot::Of(f.ModifiedTime);
  if (key == "access_time") return Slot::Of(f.AccessTime);
  if (key == "error") return Slot::Of(f.Error);
  if (key == "context") return Slot::Of(f.Context);
  if (key == "sha1") return Slot::Of(f.SHA1);
  if (key == "sha256") return Slot::Of(f.SHA256);
  if (key == "sha512") return Slot::Of(f.SHA512);
  if (key == "md5") return Slot::Of(f.MD5);
  return {};
}

}  // namespace

std::optional<FileInfo> ParseFindFullLine(std::string_view line) {
  size_t at = 0;
  std::string_view fields[5];
  for (auto& f : fields) {
    f = NextField(line, at);
    if (f.empty()) return std::nullopt;
  }
  // The print format puts one blank before the path; the path itself may
  // begin or end with blanks or hold runs of them, and is kept as it is.
  if (at >= line.size()) return std::nullopt;
  std::string_view path = line.substr(at + 1);
  bool blank_only = true;
  for (char c : path) blank_only = blank_only && IsBlank(c);
  if (blank_only) return std::nullopt;

  // The print format writes a number and octal permission bits first: a
  // line that does not begin so is the rest of a name that holds a line
  // feed, not a record.
  double time = 0;
  auto [end, ec] = std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), time);
  if ((ec != std::errc() && ec != std::errc::result_out_of_range) ||
      end != fields[0].data() + fields[0].size()) {
    return std::nullopt;
  }
  for (char c : fields[1]) {
    if (c < '0' || c > '7') return std::nullopt;
  }

  FileInfo f;
  f.ModifiedTime = Seconds(fields[0]);
  f.Mode = std::string(fields[1]);
  f.Size = Integer(fields[2]);
  f.UserName = std::string(fields[3]);
  f.GroupName = std::string(fields[4]);
  f.Path = std::string(path);
  return f;
}

std::optional<FileInfo> ParseFindFullRecord(std::string_view record, size_t& skipped) {
  for (;;) {
    if (auto f = ParseFindFullLine(record)) return f;
    size_t nl = record.find('\n');
    if (nl == std::string_view::npos) {
      if (!TrimSpace(record).empty()) ++skipped;
      return std::nullopt;
    }
    if (!TrimSpace(record.substr(0, nl)).empty()) ++skipped;
    record.remove_prefix(nl + 1);
  }
}

namespace {

// A line of the collector: the record, and the name's bytes in hex when the
// name is not valid UTF-8.
struct CollectorRecord {
  FileInfo file;
  std::string path_hex;
};

records::Slot CollectorSlot(CollectorRecord& r, std::string_view key) {
  if (key == kPathHexKey) return records::Slot::Of(r.path_hex);
  return FileSlot(r.file, key);
}

}  // namespace

std::optional<FileInfo> ParseCollectorLine(std::string_view line) {
  records::Decoder<CollectorRecord> d(records::Layout::kObject, CollectorSlot);
  if (!d.Decode(line)) return std::nullopt;
  CollectorRecord& r = d.record();
  if (!r.path_hex.empty()) {
    auto raw = FromHex(r.path_hex);
    if (!raw) return std::nullopt;
    r.file.Path = std::move(*raw);
  }
  return std::move(r.file);
}

Status LineSink::Write(std::string_view data) {
  while (!data.empty()) {
    size_t nl = data.find(end_);
    std::string_view piece = data.substr(0, nl);
    if (!skipping_ && partial_.size() + piece.size() > max_line_) {
      skipping_ = true;
      ++overlong_;
      partial_.clear();
      partial_.shrink_to_fit();
    }
    if (nl == std::string_view::npos) {
      if (!skipping_) partial_.append(piece);
      return {};
    }
    data.remove_prefix(nl + 1);
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    Status s;
    if (partial_.empty()) {
      s = fn_(piece);
    } else {
      partial_.append(piece);
      s = fn_(partial_);
      partial_.clear();
    }
    if (!s) return s;
  }
  return {};
}

Status LineSink::Finish() {
  bool had = !partial_.empty() && !skipping_;
  skipping_ = false;
  if (!had) return {};
  std::string last = std::move(partial_);
  partial_.clear();
  return fn_(last);
}

void ProcessInfo::WriteJson(json::Writer& w) const {
  w.BeginObject()
      .Field("pid", Pid)
      .Field("uid", Uid)
      .Field("ppid", Ppid)
      .Field("pgroup", Pgroup)
      .Field("psid", Psid)
      .Field("filename", Filename)
      .Field("priority", Priority)
      .Field("state", State)
      .Field("user_time", UserTime)
      .Field("kernel_time", KernelTime)
      .Field("path", Path)
      .Field("context", Context)
      .Field("previous_context", PreviousContext)
      .Key("command_line")
      .StringList(CommandLine.value_or(std::vector<std::string>{}), CommandLine.has_value())
      .Key("env")
      .StringList(Environment.value_or(std::vector<std::string>{}), Environment.has_value())
      .Field("cwd", WorkingDirectory)
      .EndObject();
}

namespace {

records::Slot ProcessSlot(ProcessInfo& p, std::string_view key) {
  using records::Slot;
  if (key == "pid") return Slot::Of(p.Pid);
  if (key == "uid") return Slot::Of(p.Uid);
  if (key == "ppid") return Slot::Of(p.Ppid);
  if (key == "pgroup") return Slot::Of(p.Pgroup);
  if (key == "psid") return Slot::Of(p.Psid);
  if (key == "filename") return Slot::Of(p.Filename);
  if (key == "priority") return Slot::Of(p.Priority);
  if (key == "state") return Slot::Of(p.State);
  if (key == "user_time") return Slot::Of(p.UserTime);
  if (key == "kernel_time") return Slot::Of(p.KernelTime);
  if (key == "path") return Slot::Of(p.Path);
  if (key == "context") return Slot::Of(p.Context);
  if (key == "previous_context") return Slot::Of(p.PreviousContext);
  if (key == "command_line") return Slot::Of(p.CommandLine);
  if (key == "env") return Slot::Of(p.Environment);
  if (key == "cwd") return Slot::Of(p.WorkingDirectory);
  return {};
}

}  // namespace

Result<ProcessList> ParseProcessList(std::string_view text, ProcessList* partial) {
  records::Decoder<ProcessInfo> d(records::Layout::kArray, ProcessSlot);
  if (auto s = d.Decode(text); !s) {
    if (partial != nullptr) {
      if (d.insideRecord()) d.records().pop_back();
      *partial = ProcessList{std::move(d.records()), d.present()};
    }
    return Wrap(s.error(), "failed to decode the process list");
  }
  return ProcessList{std::move(d.records()), d.present()};
}

}  // namespace kestrel::adb
