// The command line of the small tools beside kestrel (kestrel-apkcert,
// kestrel-report). Options take one or two leading dashes and may stand
// anywhere before "--"; after it every argument is an operand, so that a file
// whose name begins with '-' can still be named. "-h", "-help" and "--help"
// print the usage on standard output.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tools {

// An option that takes a value: "-o FILE", "-output FILE", "--output FILE",
// "-o=FILE", "-output=FILE", "--output=FILE".
struct ValueOption {
  std::string_view short_name;  // "o"
  std::string_view long_name;   // "output"
  std::string_view value_name;  // "a file name": "-o needs a file name"
  std::string* value;
};

class CommandLine {
 public:
  // `tool` names the program in messages; `usage` is its whole help text.
  CommandLine(std::string_view tool, std::string_view usage) : tool_(tool), usage_(usage) {}

  // Prints "TOOL: COMPLAINT" and the usage on standard error; returns 2, the
  // exit status of a usage error.
  int UsageError(std::string_view complaint) const {
    std::fprintf(stderr, "%.*s: %.*s\n%.*s", static_cast<int>(tool_.size()), tool_.data(),
                 static_cast<int>(complaint.size()), complaint.data(),
                 static_cast<int>(usage_.size()), usage_.data());
    return 2;
  }

  // Reads argv into `operands` and the values of `options`. Returns the exit
  // status when the tool is to end at once: 0 after the help, 2 after a usage
  // error ("unknown option -x", "-o needs a file name"); nothing to go on.
  std::optional<int> Parse(int argc, char** argv, std::span<const ValueOption> options,
                           std::vector<std::string>& operands) const {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (options_done || arg.size() < 2 || arg[0] != '-') {
        operands.emplace_back(arg);
        continue;
      }
      if (arg == "--") {
        options_done = true;
        continue;
      }
      std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
      if (name == "h" || name == "help") {
        std::fwrite(usage_.data(), 1, usage_.size(), stdout);
        return 0;
      }
      std::optional<std::string_view> inline_value;
      if (size_t eq = name.find('='); eq != std::string_view::npos) {
        inline_value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      const ValueOption* option = Find(options, name);
      if (option == nullptr) return UsageError("unknown option " + std::string(arg));
      if (inline_value) {
        *option->value = std::string(*inline_value);
      } else if (i + 1 < argc) {
        *option->value = argv[++i];
      } else {
        return UsageError(std::string(arg) + " needs " + std::string(option->value_name));
      }
    }
    return std::nullopt;
  }

 private:
  static const ValueOption* Find(std::span<const ValueOption> options, std::string_view name) {
    for (const ValueOption& o : options) {
      if (name == o.short_name || name == o.long_name) return &o;
    }
    return nullptr;
  }

  std::string_view tool_;
  std::string_view usage_;
};

}  // namespace kestrel::tools
