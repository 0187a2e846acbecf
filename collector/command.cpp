/*
 * A small command-line parser: a tree of commands, each with boolean flags and an optional action.
 * Execute walks down the tree by the words it finds, lets the command it reached parse the
 * remaining arguments, then prints help or runs the action. Output and error text are appended to
 * the caller's strings, and flag values are stored through pointers the caller supplied, which
 * must stay valid until the action has run.
 */
#include "command.h"

#include <algorithm>
#include <optional>

namespace kestrel::collector {
namespace {

// The boolean spellings a flag value may take ("--hash=false").
int ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return 1;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return 0;
  // Neither spelling matched, as with "yes" or an empty value; the caller turns this into an
  // error.
  return -1;
}

}  // namespace

Command::Command(std::string name, std::string short_text, std::string long_text, Action run)
    : name_(std::move(name)),
      short_(std::move(short_text)),
      long_(std::move(long_text)),
      run_(std::move(run)) {}

// The child keeps a plain pointer to this command, so the parent must stay at its address while
// the child is in use. The reference returned is to the child, not to this command.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::BoolFlag(bool* value, std::string name, char shorthand, std::string usage,
                       bool persistent) {
  flags_.push_back(Flag{value, std::move(name), shorthand, std::move(usage), persistent});
}

std::string Command::FullName() const {
  return parent_ ? parent_->FullName() + " " + name_ : name_;
}

const Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_)
    if (c->name_ == name) return c.get();
  return nullptr;
}

// The command's own flags come first, then the persistent ones of its ancestors, nearest first.
// The pointers lead into the flags_ vectors, so adding a flag invalidates them.
std::vector<const Command::Flag*> Command::ApplicableFlags() const {
  std::vector<const Flag*> out;
  for (const Flag& f : flags_) out.push_back(&f);
  for (const Command* c = parent_; c; c = c->parent_)
    for (const Flag& f : c->flags_)
      if (f.persistent) out.push_back(&f);
  return out;
}

std::string Command::Help() const {
  std::string h = (long_.empty() ? short_ : long_) + "\n\nUsage:\n";
  if (run_) h += "  " + FullName() + (children_.empty() ? " [flags]\n" : "\n");
  if (!children_.empty()) h += "  " + FullName() + " [command]\n";
  if (!children_.empty()) {
    h += "\nAvailable Commands:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& c : children_) rows.emplace_back(c->name_, c->short_);
    rows.emplace_back("help", "Help about any command");
    std::sort(rows.begin(), rows.end());
    // Names are padded to 12 columns: "find" gets 8 blanks, and a name of 12 or more characters
    // gets one.
    for (const auto& [n, s] : rows)
      h += "  " + n + std::string(n.size() < 12 ? 12 - n.size() : 1, ' ') + s + "\n";
  }
  std::vector<std::pair<std::string, std::string>> flag_rows;
  for (const Flag* f : ApplicableFlags()) {
    std::string left =
        f->shorthand ? std::string("-") + f->shorthand + ", --" + f->name : "    --" + f->name;
    flag_rows.emplace_back(left, f->usage);
  }
  flag_rows.emplace_back("-h, --help", "help for " + name_);
  size_t width = 0;
  for (const auto& r : flag_rows) width = std::max(width, r.first.size());
  h += "\nFlags:\n";
  // The widest flag text is followed by 3 blanks, shorter ones by more, so the usage column lines
  // up.
  for (const auto& [l, u] : flag_rows)
    h += "  " + l + std::string(width - l.size() + 3, ' ') + u + "\n";
  if (!children_.empty())
    h += "\nUse \"" + FullName() + " [command] --help\" for more information about a command.\n";
  return h;
}

Command::Result Command::Reject(const Command& at, std::string message, std::string& err) {
  err += "Error: " + message + "\nRun '" + at.FullName() + " --help' for usage.\n";
  return Result{1, std::move(message)};
}

// Returns nothing on success and the finished error result otherwise. Values are stored as they
// are parsed, so flags ahead of a rejected argument have already been set.
std::optional<Command::Result> Command::ParseFlags(const std::vector<std::string>& rest,
                                                   std::vector<std::string>& positional, bool& help,
                                                   std::string& err) const {
  auto reject = [&](std::string message) { return Reject(*this, std::move(message), err); };
  const auto flags = ApplicableFlags();
  for (size_t i = 0; i < rest.size(); ++i) {
    const std::string& a = rest[i];
    // Whatever follows "--" is positional, even if it starts with a dash.
    if (a == "--") {
      positional.insert(positional.end(), rest.begin() + i + 1, rest.end());
      break;
    }
    // An empty argument and a lone "-" count as positional.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      std::string_view name = body.substr(0, body.find('='));
      std::optional<std::string_view> value;
      // "--hash=false" splits into the name "hash" and the value "false". "--hash=" has a value
      // too, an empty one, which is rejected, whereas plain "--hash" has none and means true.
      if (name.size() < body.size()) value = body.substr(name.size() + 1);
      bool* target = nullptr;
      std::string spelled;
      if (name == "help") {
        target = &help;
        spelled = "-h, --help";
      }
      // The loop does not stop at a match, so the last flag of that name wins, and a declared
      // "help" would replace the built-in one.
      for (const Flag* f : flags)
        if (f->name == name) {
          target = f->value;
          spelled = (f->shorthand ? std::string("-") + f->shorthand + ", " : "") + "--" + f->name;
        }
      if (!target) return reject("unknown flag: --" + std::string(name));
      int v = value ? ParseBool(*value) : 1;
      if (v < 0)
        return reject("invalid argument \"" + std::string(*value) + "\" for \"" + spelled +
                      "\" flag: not a boolean");
      *target = v == 1;
      continue;
    }
    // One or more short flags: "-H", "-Hh".
    for (size_t k = 1; k < a.size(); ++k) {
      // Short flags take no value: in "-H=false" the "=" is looked up as a flag of its own and
      // rejected unless one is declared.
      char c = a[k];
      bool* target = c == 'h' ? &help : nullptr;
      for (const Flag* f : flags)
        if (f->shorthand == c) target = f->value;
      if (!target) return reject(std::string("unknown shorthand flag: '") + c + "' in " + a);
      *target = true;
    }
  }
  return std::nullopt;
}

Command::Result Command::Execute(const std::vector<std::string>& args, std::string& out,
                                 std::string& err) {
  auto reject = [&](const Command& at, std::string message) {
    return Reject(at, std::move(message), err);
  };

  // Find the command: the first word that is not a flag names a child, as
  // long as the current command has children.
  Command* cmd = this;
  std::vector<std::string> rest = args;
  for (;;) {
    auto word = std::find_if(rest.begin(), rest.end(), [](const std::string& a) {
      return a.empty() || a[0] != '-' || a == "-";
    });
    // A command without children keeps its words as positional arguments. For "--hash find
    // /sdcard" the first word picks find, the rest becomes "--hash /sdcard", and the loop ends
    // here, so a flag may stand before the command it belongs to.
    if (word == rest.end() || cmd->children_.empty()) break;
    if (*word == "help") {
      // "help [command ...]": the help of the named command.
      const Command* target = cmd;
      for (auto it = word + 1; it != rest.end(); ++it) {
        if ((*it)[0] == '-') continue;
        const Command* c = target->Child(*it);
        if (!c) return reject(*cmd, "unknown help topic [\"" + *it + "\"]");
        target = c;
      }
      out += target->Help();
      return {};
    }
    const Command* child = cmd->Child(*word);
    if (!child) {
      return reject(*cmd, "unknown command \"" + *word + "\" for \"" + cmd->FullName() + "\"");
    }
    cmd = const_cast<Command*>(child);
    // Only the command's name is removed; flags on either side of it stay for the command finally
    // reached.
    rest.erase(word);
  }

  // Parse the flags of the found command.
  std::vector<std::string> positional;
  bool help = false;
  if (auto rejected = cmd->ParseFlags(rest, positional, help, err)) return *rejected;
  // A command that only groups others has no action, so it answers with its help, but only after
  // its flags were accepted.
  if (help || !cmd->run_) {
    out += cmd->Help();
    return {};
  }
  return {cmd->run_(positional), {}};
}

}  // namespace kestrel::collector
