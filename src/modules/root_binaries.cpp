#include <charconv>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"
#include "util/io.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// The exit status of a device command that ran to its end and failed;
// nothing for any other failure.
std::optional<int> ExitStatus(const Error& e) {
  constexpr std::string_view kPrefix = "exit status ";
  std::string_view m = e.message();
  if (!m.starts_with(kPrefix)) return std::nullopt;
  m.remove_prefix(kPrefix.size());
  int v = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), v);
  // The status may be followed by adb's own words (": ...").
  if (ec != std::errc() || (end != m.data() + m.size() && *end != ':')) return std::nullopt;
  return v;
}

// Well-known rooting tools and rooting apps, as the device's `which` is
// asked about them (letter case included).
constexpr const char* kNames[] = {
    "su",          "busybox", "supersu",    "Superuser.apk", "KingoUser.apk",
    "SuperSu.apk", "magisk",  "magiskhide", "magiskinit",    "magiskpolicy"};
constexpr size_t kNameCount = std::size(kNames);

// `which -a` prints one path per folder of the search path that holds the
// name; a real search path has a dozen folders or so, so more than this is
// no answer of `which`.
constexpr size_t kMostParsed = size_t{64} << 10;
// The answer for all names at once: each name's most, and room for the
// section lines.
constexpr size_t kMostParsedAll = kNameCount * (kMostParsed + 1024);

// What `which -a NAME` answered: its output (untrimmed) and exit status.
struct Answer {
  std::string output;
  Status status;
};

// Reads one name's answer. `which` says "not here" with status 1; any
// other failure (no `which` at all, status 127, or a probe that did not run
// to its end) means the device was not asked, and an empty list would read
// as "no traces of rooting". The name is found when `which` succeeded with
// output that is not its "not found".
Result<std::optional<std::string>> Finding(std::string_view name, const Answer& a) {
  if (!a.status) {
    const Error& e = a.status.error();
    auto status = ExitStatus(e);
    if (status == 1) return std::nullopt;  // not on the search path
    if (status == 127) {
      return Wrapf(e, "failed to probe for {}: the device has no `which` ({})", name, e);
    }
    return Wrap(e, "failed to probe for {}", name);
  }
  std::string text(TrimSpace(a.output));
  if (text.empty() || text.find("which: not found") != std::string::npos) return std::nullopt;
  return text;
}

// The one device command that asks about every name. Each name's section
// is a line holding the run's token and the name, `which -a`'s standard
// output, a line feed (so that the closing line starts a line of its own
// whatever `which` printed last), and a line holding the token, the name and
// `which`'s exit status:
//
//   TOKEN su
//   /system/bin/su
//
//   TOKEN su 0
//
// The token is new for each run, so that no file name on the search path
// can pass for a section line by chance.
std::string ProbeLine(const std::string& token) {
  std::string line = "for n in";
  for (const char* name : kNames) line += " " + adb::shellQuote(name);
  line += "; do echo \"" + token + " $n\"; which -a \"$n\"; s=$?; echo; echo \"" + token +
          " $n $s\"; done";
  return line;
}

// Reads the answer of ProbeLine: each name's section once, in order, with
// its exit status, and nothing else (white space at the end aside). `text`
// is the command's output as it came, and `ran` how the command ended. A cut
// output fails the first name whose section did not arrive whole, with the
// cut; anything else that is not the sections fails the name that was due.
Result<std::vector<Answer>> ReadProbe(std::string_view text, const std::string& token,
                                      const Status& ran) {
  const bool cut = !ran && adb::IsIncomplete(ran.error());
  std::vector<Answer> answers;
  size_t at = 0;
  for (const char* name : kNames) {
    auto broken = [&](std::string_view what) -> std::unexpected<Error> {
      if (cut) return Wrap(ran.error(), "failed to probe for {}", name);
      return Failf("failed to probe for {}: the device's answer {}", name, what);
    };
    const std::string opening = token + " " + name + "\n";
    if (text.substr(at, opening.size()) != opening) {
      return broken("does not hold its section where it is due");
    }
    at += opening.size();
    // The closing line is the first line after the opening one that starts
    // with the token; `which` printed what lies between.
    size_t end = text.find("\n" + token + " ", at - 1);
    size_t line_end = end == std::string_view::npos ? end : text.find('\n', end + 1);
    if (line_end == std::string_view::npos) return broken("ends inside its section");
    std::string_view closing = text.substr(end + 1, line_end - end - 1);
    const std::string expected = token + " " + name + " ";
    if (!closing.starts_with(expected)) return broken("closes its section with another's line");
    std::string_view digits = closing.substr(expected.size());
    int status = -1;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), status);
    if (digits.empty() || digits.size() > 3 || ec != std::errc() ||
        ptr != digits.data() + digits.size()) {
      return broken("closes its section without an exit status");
    }
    std::string_view output = text.substr(at, end > at ? end - at : 0);
    // The line feed before the closing line is the probe's own.
    if (output.ends_with('\n')) output.remove_suffix(1);
    Answer a;
    if (output.size() > kMostParsed) {
      a.status =
          std::unexpected(adb::OverLimitError(fmt::format("which -a  {}", name), kMostParsed));
    } else {
      a.output = std::string(output);
      if (status != 0) a.status = Failf("exit status {}", status);
    }
    answers.push_back(std::move(a));
    at = line_end + 1;
  }
  if (!TrimSpace(text.substr(at)).empty()) {
    return Failf(
        "failed to probe for root binaries: the device's answer goes on after the last section "
        "({} bytes)",
        text.size() - at);
  }
  if (!ran) return Wrap(ran.error(), "failed to probe for root binaries");
  return answers;
}

// Looks for traces of rooting: where the device's `which` finds each of the
// names, asked in one device command; a device whose shell cannot run it is
// asked one name at a time.
class RootBinaries : public Module {
 public:
  std::string Name() const override { return "root_binaries"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Checking for traces of rooting");
    auto answers = askAll(*acq.Adb);
    if (!answers) return std::unexpected(answers.error());
    std::vector<std::string> found;
    for (size_t i = 0; i < kNameCount; ++i) {
      auto finding =
          (*answers)[i] ? Finding(kNames[i], *(*answers)[i]) : askOne(*acq.Adb, kNames[i]);
      if (!finding) return std::unexpected(finding.error());
      if (!*finding) continue;
      log::Debugf("Found root binary: {}", **finding);
      found.push_back(std::move(**finding));
    }
    return saveDataToAcquisition(acq, "root_binaries.json", StringList(found));
  }

 private:
  // The answers of the one command, one per name; unset ones are to be
  // asked alone (the device's shell did not run the command).
  static Result<std::vector<std::optional<Answer>>> askAll(adb::ADB& adb) {
    std::vector<std::optional<Answer>> out(kNameCount);
    auto id = acquisition::NewUUID();
    if (!id) {
      log::Debugf("No token for the probe of all names ({}); asking for each name alone",
                  id.error());
      return out;
    }
    std::string token = "kestrel-" + *id;
    const std::string line = ProbeLine(token);
    LimitedStringWriter reply(kMostParsedAll);
    Status ran = adb.ShellTo({line}, &reply);
    if (reply.over()) {
      return Wrap(adb::OverLimitError(line, kMostParsedAll), "failed to probe for root binaries");
    }
    const bool cut = !ran && adb::IsIncomplete(ran.error());
    if (!cut && reply.str().find(token) == std::string::npos) {
      // Not one section: the shell did not run the loop (a syntax it does
      // not know, or no loops at all).
      log::Debugf(
          "The device's shell did not run the probe for all names ({}); asking for each name "
          "alone",
          ran ? std::string("it printed no section") : ran.error().message());
      return out;
    }
    auto read = ReadProbe(reply.str(), token, ran);
    if (!read) return std::unexpected(read.error());
    for (size_t i = 0; i < kNameCount; ++i) out[i] = std::move((*read)[i]);
    return out;
  }

  static Result<std::optional<std::string>> askOne(adb::ADB& adb, const char* name) {
    auto out = adb.Shell({"which -a ", name}, kMostParsed);
    return Finding(name, {out.text, out.status});
  }
};

}  // namespace

std::unique_ptr<Module> NewRootBinaries() { return std::make_unique<RootBinaries>(); }

}  // namespace kestrel::modules
