#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include "util/error.h"
#include "util/strings.h"

namespace kestrel::cli {
namespace {

struct Flag {
  std::string_view name;
  std::string_view help;
  std::variant<bool Options::*, std::string Options::*, double Options::*> field;
};

constexpr std::string_view kStallHelp =
    "Stop a device command that sends nothing for this many minutes (0: never)";

// Every option but "version" has a long and a one-letter name sharing one field.
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = [] {
    std::vector<Flag> f = {
        {"verbose", "Verbose mode", &Options::verbose},
        {"v", "Verbose mode", &Options::verbose},
        {"fast", "Fast mode", &Options::fast},
        {"f", "Fast mode", &Options::fast},
        {"list", "List modules and exit", &Options::list},
        {"l", "List modules and exit", &Options::list},
        {"module", "Only execute a specific module", &Options::module},
        {"m", "Only execute a specific module", &Options::module},
        {"output", "Output folder", &Options::output},
        {"o", "Output folder", &Options::output},
        {"serial", "Phone serial number", &Options::serial},
        {"s", "Phone serial number", &Options::serial},
        {"connect", "Connect to device over network using ip:port", &Options::connect},
        {"c", "Connect to device over network using ip:port", &Options::connect},
        {"stall-limit", kStallHelp, &Options::stall_limit},
        {"stall", kStallHelp, &Options::stall_limit},
        {"version", "Show version", &Options::version},
    };
    std::sort(f.begin(), f.end(), [](const Flag& a, const Flag& b) { return a.name < b.name; });
    return f;
  }();
  return flags;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

// A number of minutes: a decimal number, not negative, finite.
Result<double> ParseMinutes(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return Fail("parse error");
  }
  if (v < 0) return Fail("a negative number of minutes");
  return v;
}

}  // namespace

std::chrono::milliseconds StallDuration(const Options& options) {
  double ms = options.stall_limit * 60000;
  // Beyond a thousand years there is no limit to speak of.
  if (!(ms > 0) || ms > 3.2e13) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(ms)));
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const auto& flag : Flags()) {
    std::string line = fmt::format("  -{}", flag.name);
    if (std::holds_alternative<std::string Options::*>(flag.field)) line += " string";
    if (std::holds_alternative<double Options::*>(flag.field)) line += " float";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += flag.help;
    if (auto* d = std::get_if<double Options::*>(&flag.field); d && Options{}.*(*d) != 0) {
      line += fmt::format(" (default {})", Options{}.*(*d));
    }
    out += line + "\n";
  }
  return out;
}

ParseResult ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  ParseResult result;
  auto fail = [&](std::string complaint) {
    result.stderr_text = complaint + "\n" + Usage(program);
    result.exit_status = 2;
    return result;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it =
        std::find_if(Flags().begin(), Flags().end(), [&](const Flag& f) { return f.name == name; });
    if (it == Flags().end()) {
      if (name == "help" || name == "h") {
        result.stderr_text = Usage(program);
        result.exit_status = 0;
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (auto* b = std::get_if<bool Options::*>(&it->field)) {
      bool on = true;
      if (value) {
        auto parsed = ParseBool(*value);
        if (!parsed) {
          return fail(
              fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
        }
        on = *parsed;
      }
      result.options.*(*b) = on;
    } else if (auto* d = std::get_if<double Options::*>(&it->field)) {
      if (!value) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        value = args[++i];
      }
      auto number = ParseMinutes(*value);
      if (!number) {
        return fail(
            fmt::format("invalid value {} for flag -{}: {}", Quote(*value), name, number.error()));
      }
      result.options.*(*d) = *number;
    } else {
      auto s = std::get<std::string Options::*>(it->field);
      if (!value) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        value = args[++i];
      }
      result.options.*s = std::string(*value);
    }
  }
  return result;
}

}  // namespace kestrel::cli
