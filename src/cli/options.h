// The command-line options, in the single-dash style: each option takes one
// or two leading dashes, booleans are set by their name alone or with
// "=true"/"=false", strings take the next argument or the text after "=".
// Parsing stops at the first argument that is not an option, or after "--".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::cli {

inline constexpr std::string_view kVersion = "1.8.3";

struct Options {
  bool verbose = false;
  bool fast = false;
  bool list = false;
  bool version = false;
  std::string module;
  std::string output;
  std::string serial;
  std::string connect;
  // Minutes without data after which a device command is stopped; 0: never.
  double stall_limit = 10;
};

struct ParseResult {
  Options options;
  // Set when the program must end now: 0 after a help request, 2 on an error.
  std::optional<int> exit_status;
  // What to print on standard error (the complaint and the usage listing).
  std::string stderr_text;
};

// Parses `args` (without the program name); `program` is the name shown in
// the usage listing.
ParseResult ParseOptions(std::string_view program, const std::vector<std::string>& args);

// The stall limit of the options as a duration: zero for none; a positive
// limit is at least one millisecond, a huge one is no limit.
std::chrono::milliseconds StallDuration(const Options& options);

// "Usage of PROGRAM:" and one entry per option name, in alphabetical order.
std::string Usage(std::string_view program);

}  // namespace kestrel::cli
