// The process list of "ps", read from /proc.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::collector {

// What the status line /proc/PID/stat gives. Every number fits an unsigned
// 32-bit field, which is what the workstation's reader accepts.
struct StatFields {
  std::string filename;  // the command name with its parentheses, whole
  std::string state;     // one letter
  uint32_t ppid = 0, pgroup = 0, psid = 0;
  uint32_t priority = 0;                    // real-time priorities (below 0) become 0
  uint32_t user_time = 0, kernel_time = 0;  // whole seconds
};

// Parses a status line. The command name runs from the first '(' to the
// last ')' (it may itself hold blanks and parentheses); the numbered fields
// follow the last ')'. Fields that are missing or malformed stay 0 / "".
StatFields ParseStat(std::string_view line, long clock_ticks);

// An SELinux context file's text: NUL bytes and line feeds removed from both
// ends, every remaining NUL byte made a blank.
std::string CleanContext(std::string_view raw);

// A NUL-separated list (command line, environment): split at NUL bytes, each
// piece trimmed of surrounding white space, empty pieces dropped; nothing
// when no piece remains.
std::optional<std::vector<std::string>> SplitNulList(std::string_view raw);

// One process record, keys in order, appended to `out` as a JSON object.
// `dir` is the process's folder (for example "/proc/42"); fields whose file
// cannot be read stay empty or null.
void AppendProcessRecord(std::string& out, const std::string& dir, uint32_t pid, long clock_ticks);

// The JSON array of every process below `proc` (null when there is none),
// or nothing when `proc` cannot be opened.
std::optional<std::string> ProcessListJson(const std::string& proc = "/proc");

}  // namespace kestrel::collector
