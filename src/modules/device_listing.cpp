#include "modules/device_listing.h"

#include <algorithm>

#include "adb/runner.h"
#include "log/logger.h"
#include "modules/output_names.h"
#include "util/strings.h"

namespace kestrel::modules {

namespace {

// Runs a find over `folder` with `filter` words, NUL-separated where the
// device's find knows -print0; otherwise one name per line ("find:"
// complaints dropped).
Status FindNames(adb::ADB& adb, const std::string& folder, std::vector<std::string> filter,
                 std::vector<std::string>& names) {
  std::vector<std::string> words = {"find", adb::shellQuote(folder)};
  words.insert(words.end(), filter.begin(), filter.end());
  auto nul_words = words;
  nul_words.insert(nul_words.end(), {"-print0", "2>", "/dev/null"});
  StringWriter out;
  Status s = adb.ShellTo(nul_words, &out);
  if (!out.str().empty() || (!s && adb::IsIncomplete(s.error()))) {
    auto listed = Split(out.str(), '\0');
    // A name cut off by the end of a cut listing is no name.
    if (!out.str().ends_with('\0') && !listed.empty()) listed.pop_back();
    for (auto& name : listed) {
      if (!name.empty()) names.push_back(std::move(name));
    }
    // An exit status alone means a folder below could not be read: what
    // find printed is still true.
    if (!s && adb::IsIncomplete(s.error())) return s;
    return {};
  }
  words.insert(words.end(), {"2>", "/dev/null"});
  StringWriter lines;
  s = adb.ShellTo(words, &lines);
  for (auto& line : Split(lines.str(), '\n')) {
    if (line.empty() || line.starts_with("find:")) continue;
    names.push_back(std::move(line));
  }
  if (!s && adb::IsIncomplete(s.error())) return s;
  return {};
}

}  // namespace

std::optional<acquisition::ModTime> ParseDeviceTime(std::string_view text) {
  // Year 9999 ends here; nothing on a phone is dated later.
  constexpr int64_t kLatest = 253402300799;
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view whole = text.substr(0, text.find('.'));
  std::string_view fraction;
  if (whole.size() < text.size()) {
    fraction = text.substr(whole.size() + 1);
    // GNU find prints ten digits, toybox nine; more is no time.
    if (!digits(fraction) || fraction.size() > 12) return std::nullopt;
  }
  if (!digits(whole) || whole.size() > 12) return std::nullopt;
  acquisition::ModTime t;
  for (char c : whole) t.seconds = t.seconds * 10 + (c - '0');
  if (t.seconds > kLatest) return std::nullopt;
  for (size_t i = 0; i < 9; ++i) {
    t.nanoseconds = t.nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  return t;
}

std::optional<acquisition::ModTime> DeviceListing::TimeOf(const std::string& path) const {
  auto it = times.find(path);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

namespace {

// The print format of the copy listing, one word of the device's shell: the
// kind and permissions as ls shows them, the modification time, the path,
// then a link's target (empty for anything else); each field ends in a NUL,
// so that any name is read whole.
constexpr std::string_view kCopyFormat = "'%M %T@ %p\\0%l\\0'";

// True for the kind and permissions as find's %M prints them ("-rw-r--r--",
// "drwxrwx--x", "lrwxrwxrwx", with set-id and sticky letters).
bool IsModeText(std::string_view mode) {
  if (mode.size() != 10 || std::string_view("-dlcbps").find(mode[0]) == std::string_view::npos) {
    return false;
  }
  return std::all_of(mode.begin() + 1, mode.end(), [](char c) {
    return std::string_view("-rwxsStT").find(c) != std::string_view::npos;
  });
}

enum class Printed { kListed, kNothing, kRefused };

// The listing from find's records: paths, folders, times and link targets
// in one command. kNothing when find printed nothing (a folder that is
// missing, or a find that refuses -printf: the caller cannot tell which);
// kRefused when the output holds records that find's format does not give
// (a find that does not know the format): nothing of it is used.
Printed ListWithTimes(adb::ADB& adb, const std::string& folder, DeviceListing& listing) {
  StringWriter out;
  Status s = adb.ShellTo(
      {"find", adb::shellQuote(folder), "-printf", std::string(kCopyFormat), "2>", "/dev/null"},
      &out);
  const bool cut = !s && adb::IsIncomplete(s.error());
  if (out.str().empty()) {
    if (cut) {
      listing.status = s;
      return Printed::kListed;
    }
    return Printed::kNothing;
  }
  auto fields = Split(out.str(), '\0');
  // find's own records end in a NUL each (the entry, then its link
  // target): what follows the last one is no record (the end of a cut
  // listing, or text that is not find's).
  size_t not_records = 0;
  if (!out.str().ends_with('\0') && !cut) {
    for (const auto& line : Split(fields.back(), '\n')) {
      if (!TrimSpace(line).empty()) ++not_records;
    }
  }
  fields.pop_back();
  if (fields.size() % 2 != 0) {
    // A record without its target field: cut off, or not find's format.
    if (!cut) ++not_records;
    fields.pop_back();
  }
  DeviceListing read;
  size_t untimed = 0;
  std::string example;
  // A record begins with its mode text, its time and a path.
  auto is_record = [](std::string_view r) {
    size_t blank = r.find(' ');
    size_t second = blank == std::string_view::npos ? blank : r.find(' ', blank + 1);
    return second != std::string_view::npos && second + 1 != r.size() &&
           IsModeText(r.substr(0, blank));
  };
  for (size_t k = 0; k + 1 < fields.size(); k += 2) {
    std::string_view record = fields[k];
    // Lines in front of a record that are not its beginning are skipped
    // alone; they cost neither the record nor the capability.
    while (!record.empty() && !is_record(record)) {
      size_t nl = record.find('\n');
      if (!TrimSpace(record.substr(0, nl)).empty()) ++not_records;
      record = nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1);
    }
    if (record.empty()) continue;
    size_t blank = record.find(' ');
    size_t second = record.find(' ', blank + 1);
    std::string path(record.substr(second + 1));
    std::string_view time = record.substr(blank + 1, second - blank - 1);
    if (record[0] == 'd') read.folders.insert(path);
    if (record[0] == 'l') read.links.emplace(path, fields[k + 1]);
    if (record[0] == '-') {
      // Only a regular file's own time is its content's.
      if (auto t = ParseDeviceTime(time)) {
        read.times.emplace(path, *t);
      } else if (untimed++ == 0) {
        example = fmt::format("{}: {}", Printable(path), Quote(time.substr(0, 40)));
      }
    }
    read.paths.push_back(std::move(path));
  }
  if (untimed > 0) {
    log::Debugf("The listing of {} gave no usable modification time for {} files, such as {}",
                folder, untimed, example);
  }
  // Only output without one record of find's format is a find that does
  // not know the format.
  if (read.paths.empty() && not_records > 0 && !cut) return Printed::kRefused;
  if (not_records > 0) {
    log::Debugf("Skipped {} lines of the listing of {} that are not records", not_records,
                Printable(folder));
  }
  read.status = cut ? s : Status();
  // An exit status alone means a folder below could not be read: what find
  // printed is still true.
  listing = std::move(read);
  return Printed::kListed;
}

}  // namespace

DeviceListing ListForCopy(adb::ADB& adb, const std::string& folder) {
  DeviceListing listing;
  std::optional<bool>& prints = adb.tools.find_printf;
  bool refused = false;
  if (prints.value_or(true)) {
    switch (ListWithTimes(adb, folder, listing)) {
      case Printed::kListed:
        // A listing cut before its first record says nothing of find.
        if (!listing.paths.empty()) prints = true;
        return listing;
      case Printed::kNothing:
        // From a find known to print records: the folder is not there.
        if (prints) return listing;
        break;
      case Printed::kRefused:
        refused = true;
        break;
    }
  }
  listing.status = FindNames(adb, folder, {}, listing.paths);
  // A folder that find lists without records: find cannot print them.
  if (refused || (!prints && !listing.paths.empty())) {
    prints = false;
    log::Debug(
        "The device's find cannot print modification times (-printf); files read one by one "
        "keep the time of their copy");
  }
  if (listing.paths.empty()) return listing;
  std::vector<std::string> folders;
  if (auto s = FindNames(adb, folder, {"-type", "d"}, folders); !s && listing.status) {
    listing.status = s;
  }
  listing.folders.insert(folders.begin(), folders.end());
  // The links, each with its target: never read through.
  std::vector<std::string> links;
  if (auto s = FindNames(adb, folder, {"-type", "l"}, links); !s && listing.status) {
    listing.status = s;
  }
  for (const auto& link : links) {
    auto target = adb.Shell({"readlink", adb::shellQuote(link)});
    listing.links.emplace(link, target ? target.text : std::string());
  }
  return listing;
}

bool DeviceListing::EmptyFolder(const std::string& path) const {
  // A listing cut short cannot tell an empty folder from one whose files
  // it did not reach.
  if (!status) return false;
  std::string below = path.ends_with('/') ? path : path + "/";
  return std::none_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return p.size() > below.size() && p.starts_with(below);
  });
}

}  // namespace kestrel::modules
