// A small sub-command command-line framework: a tree of commands, each with
// a one-line and a long description and boolean flags (long "--name", short
// "-n", "--name=false"; flags and arguments may be mixed, "--" ends flags),
// a built-in "-h"/"--help" flag and a "help [command]" sub-command.
//
// Execute() finds the command named by the leading words, parses its flags
// and runs it. Help goes to `out`. A rejected command line (an unknown
// command or flag, a bad flag value) is reported on `err` as
//   Error: <message>
//   Run '<command path> --help' for usage.
// and returned as the error message, for the caller to report again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::collector {

class Command {
 public:
  // Runs the command with its positional arguments; returns the exit status.
  using Action = std::function<int(const std::vector<std::string>& args)>;

  Command(std::string name, std::string short_text, std::string long_text, Action run = {});

  // Adds a child; the returned reference stays valid as long as this command.
  Command& Add(std::unique_ptr<Command> child);
  // Declares a boolean flag bound to `*value` (which keeps its default).
  // A persistent flag applies to this command and every command below it.
  void BoolFlag(bool* value, std::string name, char shorthand, std::string usage,
                bool persistent = false);

  struct Result {
    int status = 0;     // the command's exit status, or 0 after help
    std::string error;  // non-empty when the command line was rejected
  };
  Result Execute(const std::vector<std::string>& args, std::string& out, std::string& err);

  // The help text: the long description, usage, sub-commands and flags.
  std::string Help() const;
  // The names from the root down to this command, blank-separated.
  std::string FullName() const;

 private:
  struct Flag {
    bool* value;
    std::string name;
    char shorthand;
    std::string usage;
    bool persistent;
  };
  // Flags that apply here: this command's own and its ancestors' persistent
  // ones, then the help flag.
  std::vector<const Flag*> ApplicableFlags() const;
  const Command* Child(std::string_view name) const;
  // Says on `err` that `message` stopped the command line at `at`.
  static Result Reject(const Command& at, std::string message, std::string& err);
  // Sets the flags `rest` names and collects its other words in
  // `positional`; the rejection when a flag is unknown or malformed.
  std::optional<Result> ParseFlags(const std::vector<std::string>& rest,
                                   std::vector<std::string>& positional, bool& help,
                                   std::string& err) const;

  std::string name_, short_, long_;
  Action run_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
};

}  // namespace kestrel::collector
