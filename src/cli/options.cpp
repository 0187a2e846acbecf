#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include "cli/pair.h"
#include "util/error.h"
#include "util/strings.h"

namespace kestrel::cli {
namespace {

struct Flag {
  std::string_view name;
  std::string_view help;
  std::variant<bool Options::*, std::string Options::*, double Options::*> field;
  // The value's name in the help ("DIR"); string options only.
  std::string_view arg = {};
};

constexpr std::string_view kStallHelp =
    "Stop a device command that sends nothing for this many minutes and go on with the next "
    "step (0: never; default 10)";

// The options, in the order the help lists them. Names that share a field
// are one option (a long and a one-letter name).
const std::vector<Flag>& Flags() {
  static const std::vector<Flag> flags = {
      {"verbose", "Verbose mode: DEBUG lines on the console", &Options::verbose},
      {"v", "Verbose mode", &Options::verbose},
      {"fast",
       "Fast mode: leaves out the phone's own digests (MD5, SHA-1, SHA-256, SHA-512) of every "
       "APK file in packages.json; everything else is collected as without it",
       &Options::fast},
      {"f", "Fast mode", &Options::fast},
      {"list", "List modules and exit", &Options::list},
      {"l", "List modules and exit", &Options::list},
      {"module", "Only execute a specific module (its exact name, see -list)", &Options::module,
       "NAME"},
      {"m", "Only execute a specific module", &Options::module, "NAME"},
      {"output", "Output folder (default: a folder named after the acquisition's UUID)",
       &Options::output, "DIR"},
      {"o", "Output folder", &Options::output, "DIR"},
      {"serial", "Phone serial number", &Options::serial, "SERIAL"},
      {"s", "Phone serial number", &Options::serial, "SERIAL"},
      {"connect", "Connect to device over network using ip:port", &Options::connect, "HOST:PORT"},
      {"c", "Connect to device over network using ip:port", &Options::connect, "HOST:PORT"},
      {"pair",
       "Pair with a phone's wireless debugging first (Android 11+, \"Pair device with pairing "
       "code\"): its pairing address; then connects to -c, which the pairing needs (-c :PORT: "
       "the pairing host with that port). The code is asked on the terminal without echo",
       &Options::pair, "HOST:PORT"},
      {"pair-code",
       "The six-digit pairing code, for scripts; visible to other users in the process list",
       &Options::pair_code, "CODE"},
      {"pair-code-file", "Read the pairing code from the first line of this file",
       &Options::pair_code_file, "FILE"},
      {"key",
       "The age public key file (age1...): everything is encrypted for it, into "
       "<uuid>.zip.age beside the acquisition folder. Default: key.txt beside the executable, "
       "when it is there, with the archive beside the executable",
       &Options::key, "FILE"},
      {"k", "The age public key file", &Options::key, "FILE"},
      {"sign",
       "The examiner's OpenSSH Ed25519 private key: SHA256SUMS (and the encrypted archive) are "
       "signed with it, checked with `ssh-keygen -Y verify -n file`. A passphrase is asked at "
       "the start",
       &Options::sign, "FILE"},
      {"backup", "Answers the Backup question", &Options::backup, "sms|all|none"},
      {"intrusion-logs", "Answers the Intrusion Logs question", &Options::intrusion_logs, "yes|no"},
      {"download", "Answers the Download question", &Options::download, "all|non-system|none"},
      {"remove", "Answers the Remove question", &Options::remove, "yes|no"},
      {"shared-storage", "Answers the Shared storage question (default: no)",
       &Options::shared_storage, "yes|no"},
      {"stall-limit", kStallHelp, &Options::stall_limit, "MINUTES"},
      {"stall", kStallHelp, &Options::stall_limit, "MINUTES"},
      {"case", "The case identifier, recorded in run.json and case.jsonld", &Options::case_id,
       "ID"},
      {"examiner", "The examiner's name, recorded as the acquisition's performer",
       &Options::examiner, "NAME"},
      {"evidence", "The evidence item's identifier (the exhibit number)", &Options::evidence_id,
       "ID"},
      {"notes", "A note on the acquisition, recorded as given", &Options::notes, "TEXT"},
      {"version", "Show version", &Options::version},
  };
  return flags;
}

struct Choice {
  std::string_view value;
  std::string_view item;
};

// The options that answer a question, in the order the questions come.
struct AnswerOption {
  std::string_view flag;
  std::string Options::*field;
  std::string_view question;
  std::vector<Choice> choices;
  std::string_view when;  // when the question is asked at all
};

const std::vector<AnswerOption>& AnswerOptions() {
  static const std::vector<AnswerOption> options = {
      {"backup",
       &Options::backup,
       "Backup",
       {{"sms", "Only SMS"}, {"all", "Everything"}, {"none", "No backup"}},
       "first"},
      {"intrusion-logs",
       &Options::intrusion_logs,
       "Intrusion Logs",
       {{"yes", "Yes"}, {"no", "No"}},
       "only on phones with Advanced Protection Mode"},
      {"download",
       &Options::download,
       "Download",
       {{"all", "All"},
        {"non-system", "Only non-system packages"},
        {"none", "Do not download any"}},
       "after the package list is read"},
      {"remove",
       &Options::remove,
       "Remove",
       {{"yes", "Yes"}, {"no", "No"}},
       "in folder mode when APKs are copied: remove the copies signed with a trusted certificate?"},
      {"shared-storage",
       &Options::shared_storage,
       "Shared storage",
       {{"yes", "Yes"}, {"no", "No"}},
       "after the package questions: copy /sdcard/ (its size is shown first)?"},
  };
  return options;
}

const AnswerOption* AnswerOptionFor(std::string_view flag) {
  for (const auto& a : AnswerOptions()) {
    if (a.flag == flag) return &a;
  }
  return nullptr;
}

// The complaint about `value` for option `name`, or nothing when it is fine.
std::optional<std::string> CheckValue(std::string_view name, std::string_view value) {
  if (const AnswerOption* a = AnswerOptionFor(name)) {
    for (const auto& c : a->choices) {
      if (c.value == value) return std::nullopt;
    }
    std::string allowed;
    for (size_t i = 0; i < a->choices.size(); ++i) {
      allowed += i == 0 ? "" : (i + 1 == a->choices.size() ? " or " : ", ");
      allowed += a->choices[i].value;
    }
    return fmt::format("invalid value {} for flag -{}: the answer is {}", Quote(value), name,
                       allowed);
  }
  if (name == "sign" && value.empty()) {
    return fmt::format("invalid value \"\" for flag -{}: a file name is needed", name);
  }
  if ((name == "key" || name == "k") && value.empty()) {
    return fmt::format("invalid value \"\" for flag -{}: a file name is needed", name);
  }
  return std::nullopt;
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

// `text` broken into lines of at most `width` columns, every line after the
// first indented by `indent` blanks.
std::string Wrap(std::string_view text, size_t indent, size_t width) {
  std::string out, line;
  for (const auto& word : Fields(text)) {
    if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
      out += line + "\n" + std::string(indent, ' ');
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  return out + line;
}

}  // namespace

std::chrono::milliseconds StallDuration(const Options& options) {
  double ms = options.stall_limit * 60000;
  // Beyond a thousand years there is no limit to speak of.
  if (!(ms > 0) || ms > 3.2e13) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::max<int64_t>(1, std::llround(ms)));
}

std::vector<std::pair<std::string, std::string>> GivenOptions(const Options& options) {
  const Options defaults;
  std::vector<std::pair<std::string, std::string>> given;
  std::vector<const void*> seen;
  for (const auto& flag : Flags()) {
    if (flag.name.size() == 1) continue;
    std::string value;
    std::visit(
        [&](auto field) {
          using T = std::remove_cvref_t<decltype(options.*field)>;
          const void* at = &(options.*field);
          if (std::find(seen.begin(), seen.end(), at) != seen.end()) return;
          seen.push_back(at);
          if (options.*field == defaults.*field) return;
          if (at == &options.pair_code) {
            value = "withheld";
            return;
          }
          if constexpr (std::is_same_v<T, bool>) {
            value = options.*field ? "true" : "false";
          } else if constexpr (std::is_same_v<T, double>) {
            value = fmt::format("{}", options.*field);
          } else {
            value = options.*field;
          }
        },
        flag.field);
    if (!value.empty()) given.emplace_back("-" + std::string(flag.name), value);
  }
  return given;
}

std::vector<GivenAnswer> GivenAnswers(const Options& options) {
  std::vector<GivenAnswer> given;
  for (const auto& a : AnswerOptions()) {
    const std::string& value = options.*(a.field);
    if (value.empty()) continue;
    for (const auto& c : a.choices) {
      if (c.value == value) {
        given.push_back(
            {std::string(a.question), std::string(c.item), fmt::format("-{} {}", a.flag, value)});
      }
    }
  }
  return given;
}

namespace {

// One help entry per option: its names (the one-letter name first), its
// value.
struct UsageEntry {
  std::string names;
  std::string_view help;
};

std::vector<UsageEntry> UsageEntries() {
  std::vector<UsageEntry> entries;
  for (const auto& flag : Flags()) {
    bool listed = false;
    for (const auto& other : Flags()) {
      if (&other == &flag) break;
      if (other.field == flag.field) listed = true;
    }
    if (listed) continue;
    std::string long_name, short_name;
    std::string_view help = flag.help;
    for (const auto& other : Flags()) {
      if (other.field != flag.field) continue;
      if (other.name.size() == 1) {
        short_name = fmt::format("-{}", other.name);
      } else {
        long_name = fmt::format("-{}", other.name);
        help = other.help;
      }
    }
    std::string names = short_name.empty() ? long_name : short_name + ", " + long_name;
    if (!std::holds_alternative<bool Options::*>(flag.field)) {
      names += fmt::format(" {}", flag.arg.empty() ? "VALUE" : flag.arg);
    }
    entries.push_back({names, help});
  }
  return entries;
}

}  // namespace

std::string Usage(std::string_view program) {
  constexpr size_t kWidth = 79;
  std::string out = fmt::format("Usage: {} [options]\n\n", program);
  out += Wrap(
             "Collects the evidence of an Android phone through adb into one acquisition: a "
             "folder with a SHA-256 hash list, or, with an age public key, one encrypted archive.",
             0, kWidth) +
         "\n\nOptions (one or two leading dashes; a boolean may be given as -f=false):\n";
  std::vector<UsageEntry> entries = UsageEntries();
  entries.push_back({"-h, -help", "Show this help and exit"});
  size_t column = 0;
  for (const auto& e : entries) column = std::max(column, e.names.size());
  column += 4;
  for (const auto& e : entries) {
    std::string line = "  " + e.names;
    line += std::string(column - e.names.size() - 2, ' ');
    out += line + Wrap(e.help, column, kWidth) + "\n";
  }

  out += "\n" +
         Wrap(
             "Questions, in the order they come. An option answers its question, which is then "
             "not asked; a question without its option is asked on the terminal (arrow keys, "
             "Enter), or, with standard input from a pipe, read as one line (empty: the first "
             "item; a number or the item's text).",
             0, kWidth) +
         "\n";
  for (const auto& a : AnswerOptions()) {
    std::string items;
    std::string values;
    for (const auto& c : a.choices) {
      items += fmt::format("{}\"{}\"", items.empty() ? "" : ", ", c.item);
      values += fmt::format("{}{}", values.empty() ? "" : "|", c.value);
    }
    out += "  " + Wrap(fmt::format("{}: {}", a.question, items), 4, kWidth) + "\n";
    out +=
        "      " + Wrap(fmt::format("-{} {}; asked {}", a.flag, values, a.when), 6, kWidth) + "\n";
  }
  out += Wrap(
             "With all five answered (for example -backup sms -intrusion-logs no -download "
             "non-system -remove yes -shared-storage no) and standard input from /dev/null, a "
             "run needs no input (an unanswered Shared storage question takes its default, No, "
             "at the end of input).",
             0, kWidth) +
         "\n";

  out +=
      "\nExit status:\n"
      "  0    the run finished (also when single modules failed); -version, -list, -h\n"
      "  1    adb cannot be set up, the pairing (-pair) failed, or the acquisition\n"
      "       cannot be created\n"
      "  2    an option error (an unknown option, a missing or invalid value, a -key\n"
      "       file that holds no usable public key, no pairing code to be had)\n"
      "  130  Ctrl+C (SIGINT); 143 SIGTERM: the collection was stopped and the run\n"
      "       finished with what it had collected (a second signal ends it at once)\n";
  return out;
}

ParseResult ParseOptions(std::string_view program, const std::vector<std::string>& args) {
  ParseResult result;
  // One line that says what is wrong and where the help is: the listing
  // itself would push the complaint off the screen.
  auto fail = [&](std::string complaint) {
    result.stderr_text = fmt::format("{}\nsee {} -h\n", complaint, program);
    result.exit_status = 2;
    return result;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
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
        result.stdout_text = Usage(program);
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
      if (auto complaint = CheckValue(name, *value)) return fail(*complaint);
      result.options.*s = std::string(*value);
    }
  }
  // The program takes options only: a word left over is a mistyped option
  // or a phone named without its option, never something to ignore.
  if (i < args.size()) {
    return fail(fmt::format(
        "unexpected argument {}: kestrel takes options only (a phone is named with -s SERIAL, "
        "or -c HOST:PORT on the network)",
        Quote(args[i])));
  }
  if (auto complaint = PairingComplaint(result.options)) return fail(*complaint);
  return result;
}

}  // namespace kestrel::cli
