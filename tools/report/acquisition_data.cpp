/*
 * Turns the files of an acquisition folder into plain structures and keeps read and parse failures
 * in them as text for the report to show. Documents and the property list are loaded whole under a
 * size cap through one shared reader. The file listing streams through a SAX handler instead,
 * which adds each record to the summary as its object closes. The weekly bins of that summary are
 * counted back from a reference time, which the report takes from the time parser here when it
 * can.
 */
#include "report/acquisition_data.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/files.h"

namespace kestrel::report {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string Join(const std::string& folder, const std::string& name) {
  return platform::JoinPath(folder, name);
}

// Reads a whole file of at most `cap` bytes.
bool ReadSmallFile(const std::string& path, uint64_t cap, std::string& out, std::string& problem) {
  // The size is checked before the file is opened, so an oversized one costs no memory. Callers
  // recognise an absent file by the exact text "missing".
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) {
    problem = ec == std::errc::no_such_file_or_directory ? "missing" : ec.message();
    return false;
  }
  if (size > cap) {
    problem = "larger than " + std::to_string(cap >> 20) + " MiB, not read";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem = "cannot be opened";
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    problem = "cannot be read";
    return false;
  }
  return true;
}

}  // namespace

// On return either the value is set or the problem says why it is not.
Document ReadDocument(const std::string& folder, const std::string& name) {
  Document d;
  d.name = name;
  std::string text;
  if (!ReadSmallFile(Join(folder, name), kDocumentCap, text, d.problem)) {
    // A file that is too large or cannot be opened still counts as present, so the report says
    // that it could not be read rather than that it is missing.
    d.present = d.problem != "missing";
    return d;
  }
  d.present = true;
  // nlohmann reports a malformed document by exception; it stops here.
  try {
    d.value = json::parse(text);
  } catch (const json::exception& e) {
    d.problem = std::string("not valid JSON: ") + e.what();
  }
  return d;
}

std::map<std::string, std::string> ReadGetprop(const std::string& folder) {
  std::map<std::string, std::string> props;
  std::string text, problem;
  // The reason for a failure is dropped here: an absent, unreadable or oversized file gives an
  // empty map.
  if (!ReadSmallFile(Join(folder, "getprop.txt"), 64ull << 20, text, problem)) return props;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The last line may lack its newline; start then passes the end of the text and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    // "[ro.product.model]: [Pixel 7]"
    if (line.size() < 7 || line.front() != '[') continue;
    // In "[ro.product.model]: [Pixel 7]" the separator is at 17 and the line has 29 characters, so
    // the key is the 16 from 1 and the value the 7 from 21.
    size_t close = line.find("]: [");
    if (close == std::string_view::npos || line.back() != ']') continue;
    // A key that occurs twice keeps its last value.
    props[std::string(line.substr(1, close - 1))] =
        std::string(line.substr(close + 4, line.size() - close - 5));
  }
  return props;
}

namespace {

// Sums files.json record by record: only the current record's path, size and
// modification time are held.
class FilesHandler : public nlohmann::json_sax<json> {
 public:
  explicit FilesHandler(FilesSummary& s) : s_(s) {}

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v), v); }
  bool number_unsigned(number_unsigned_t v) override {
    // Values above the signed range are clamped, since a plain cast would make them negative.
    return Number(static_cast<double>(v), v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    // Beyond the range, the nearest end (a cast would be undefined).
    if (v >= 0x1p63) return Number(v, INT64_MAX);
    if (v < -0x1p63) return Number(v, INT64_MIN);
    return Number(v, static_cast<int64_t>(v));
  }
  bool string(string_t& v) override {
    // Depth 2 is a record's own members; a "path" inside a nested object is deeper and is ignored.
    if (depth_ == 2 && key_ == "path") path_ = std::move(v);
    return Scalar();
  }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) return Fail("files.json holds an object, not a list");
    if (depth_ == 1) {
      // Cleared for each record, so that one without a size or time does not inherit those of the
      // record before.
      path_.clear();
      size_ = 0;
      mtime_ = 0;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 2) key_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    // Back at depth 1 the object just closed was an element of the list, so the record is
    // complete.
    if (depth_ == 1) Add();
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& e) override {
    return Fail("files.json is cut or malformed at byte " + std::to_string(position) + " (" +
                e.what() + "); the figures cover the records before it");
  }

 private:
  bool Scalar() {
    if (depth_ == 0) s_.null_list = true;  // a top-level null (or other scalar)
    return true;
  }
  bool Number(double, int64_t v) {
    if (depth_ == 2 && key_ == "size") size_ = v;
    if (depth_ == 2 && key_ == "modified_time") mtime_ = v;
    return Scalar();
  }
  bool Fail(std::string why) {
    // Returning false to the parser ends the parse; what was added so far stays in the summary.
    s_.problem = std::move(why);
    return false;
  }
  void Add() {
    ++s_.files;
    // A negative size counts as 0 instead of becoming a huge unsigned number.
    uint64_t size = size_ > 0 ? static_cast<uint64_t>(size_) : 0;
    s_.bytes += size;
    std::string top;
    if (path_.empty() || path_[0] != '/') {
      top = "(not an absolute path)";
    } else {
      // "/sdcard/DCIM/a.jpg" gives "/sdcard"; "/init" has no second slash and gives "/".
      size_t slash = path_.find('/', 1);
      top = slash == std::string::npos ? "/" : path_.substr(0, slash);
    }
    // A hostile listing may name millions of top folders; past the cap they
    // are counted together.
    auto it = s_.by_top_folder.find(top);
    if (it == s_.by_top_folder.end()) {
      // The map ends at 1001 entries at most: 1000 names and the shared one.
      if (s_.by_top_folder.size() >= kFolderCap) {
        top = "(other folders)";
        if (!s_.by_top_folder.contains(top)) ++s_.other_folders;
      }
      it = s_.by_top_folder.try_emplace(top).first;
    }
    it->second.files++;
    it->second.bytes += size;
    constexpr int64_t kWeek = 7 * 86400;
    // Tested first, or a time of 0 would be counted as older.
    if (mtime_ == 0) {
      ++s_.no_time;
    } else if (mtime_ > s_.reference) {
      ++s_.future;
    } else {
      // A time from far back may lie beyond the range of the difference.
      int64_t before = 0;
      // A file changed 10 days before the reference has 864000 / 604800 = 1 and lands in bin 50;
      // bin 51 is the last week, the reference itself included.
      if (__builtin_sub_overflow(s_.reference, mtime_, &before) || before / kWeek >= 52) {
        ++s_.older;
      } else {
        ++s_.weeks[51 - before / kWeek];
      }
    }
  }

  static constexpr size_t kFolderCap = 1000;
  FilesSummary& s_;
  // 0 outside the list, 1 inside it, 2 inside a record, more in nested values.
  int depth_ = 0;
  std::string key_;
  std::string path_;
  int64_t size_ = 0;
  int64_t mtime_ = 0;
};

}  // namespace

FilesSummary SummariseFiles(const std::string& folder, int64_t reference) {
  FilesSummary s;
  s.reference = reference;
  // Done before any return, because the histogram takes the maximum of the bins and needs them to
  // exist.
  s.weeks.assign(52, 0);
  std::ifstream in(Join(folder, "files.json"), std::ios::binary);
  if (!in) {
    std::error_code ec;
    s.present = fs::exists(Join(folder, "files.json"), ec);
    s.problem = s.present ? "cannot be opened" : "missing";
    return s;
  }
  s.present = true;
  std::vector<char> buffer(1 << 20);
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  FilesHandler handler(s);
  // The result can be ignored: the handler has already stored the reason for a stop in the
  // summary.
  json::sax_parse(in, &handler);
  return s;
}

std::optional<int64_t> ParseTime(const std::string& t) {
  // 2026-12-18T02:39:40(.123456789)?(Z|+hh:mm|-hh:mm)
  int y, mo, d, h, mi, s;
  if (t.size() < 20 ||
      std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) != 6) {
    return std::nullopt;
  }
  // The date and time to the second take 19 characters; a fraction after them is skipped, not
  // rounded.
  size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    while (pos < t.size() && std::isdigit(static_cast<unsigned char>(t[pos]))) ++pos;
  }
  int64_t offset = 0;
  if (pos < t.size() && t[pos] == 'Z') {
    ++pos;
  } else if (pos + 6 == t.size() && (t[pos] == '+' || t[pos] == '-')) {
    int oh, om;
    if (std::sscanf(t.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    // "+05:30" gives 19800, which is subtracted below because local time there is ahead of UTC.
    offset = (oh * 3600 + om * 60) * (t[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, so the workstation's time zone has no influence.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

}  // namespace kestrel::report
