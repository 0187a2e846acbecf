// SHA256SUMS, the list that vouches for everything a run created, and its
// crash journal SHA256SUMS.journal: the text sha256sum prints, one line per
// file, "<64 lower-case hex digits>  <name>", names relative to the
// acquisition folder (in an archive, the entry name). A name holding a
// backslash, a line feed or a carriage return is escaped as sha256sum does
// it: the line begins with "\" and the name has "\\", "\n" and "\r".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::verify {

inline constexpr std::string_view kSums = "SHA256SUMS";
inline constexpr std::string_view kSumsSig = "SHA256SUMS.sig";
inline constexpr std::string_view kJournal = "SHA256SUMS.journal";

struct SumsLine {
  std::string name;
  std::string sha256;
  size_t line = 0;  // from 1
};

// One line without its line feed; errors say what is wrong with it.
Result<SumsLine> ParseSumsLine(std::string_view text);

// Whether a last line without a line feed is an error (SHA256SUMS) or the
// trace of a crash in the middle of an append (the journal), kept aside.
enum class LastLine { kMustEnd, kMayBeTorn };

struct SumsList {
  std::vector<SumsLine> lines;
  // The journal's last line when a crash cut it: it vouches for nothing.
  std::optional<std::string> torn;
};

// Reads a whole list from `src`, one bounded line at a time. Errors name the
// line: "line N: <reason>".
Result<SumsList> ReadSumsList(Reader& src, LastLine last);

}  // namespace kestrel::verify
