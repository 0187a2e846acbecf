// What the report reads from an acquisition folder. Each source is read on
// its own: a missing or unreadable file is recorded as such (`problem`) and
// the report says so; it never stops the report. Every text here came from
// the folder (much of it from the phone) and is untrusted.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::report {

// A JSON document of the folder: its value when it could be read, otherwise
// why not ("missing" when the file does not exist).
struct Document {
  std::string name;
  bool present = false;
  std::optional<nlohmann::json> value;
  std::string problem;
};

// Documents larger than this are not loaded whole; the report says so.
inline constexpr uint64_t kDocumentCap = 256ull << 20;

Document ReadDocument(const std::string& folder, const std::string& name);

// The phone's identity from getprop.txt ("[key]: [value]" lines), for
// acquisitions without run.json. Empty when the file is missing.
std::map<std::string, std::string> ReadGetprop(const std::string& folder);

// files.json, summarised while it is parsed (it may be hundreds of MB and
// is never held whole).
struct FolderTotals {
  uint64_t files = 0;
  uint64_t bytes = 0;
};
struct FilesSummary {
  bool present = false;
  std::string problem;     // why the listing could not be read (fully)
  bool null_list = false;  // the file holds `null`: nothing could be listed
  uint64_t files = 0;
  uint64_t bytes = 0;
  std::map<std::string, FolderTotals> by_top_folder;  // "/sdcard", "/" for files in /
  uint64_t other_folders = 0;  // folders past the cap, counted in "(other folders)"
  // Modification times, relative to `reference` (the acquisition's start).
  int64_t reference = 0;
  std::vector<uint64_t> weeks;  // 52 bins, oldest first, over the year before `reference`
  uint64_t older = 0;           // modified more than a year before
  uint64_t future = 0;          // modified after the acquisition started
  uint64_t no_time = 0;         // no modification time (0: the listing had none)
};
// `reference`: seconds since the epoch of the end of the histogram's year.
FilesSummary SummariseFiles(const std::string& folder, int64_t reference);

// An RFC 3339 time as seconds since the epoch; nullopt when malformed.
std::optional<int64_t> ParseTime(const std::string& text);

}  // namespace kestrel::report
