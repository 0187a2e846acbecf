#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// Calls `fn` with every line of `text` that is not blank, trimmed, in order.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  for (std::string_view rest = TrimSpace(text); !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = TrimSpace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty()) fn(line);
  }
}

// Each source is parsed only up to this size: a real phone's table has a
// few hundred entries (well below 1 MiB, also with the bind mounts of every
// app), so more is no table but a phone that floods the workstation. A
// source beyond it is kept whole, as it came, in its own file instead.
constexpr size_t kMostParsed = size_t{16} << 20;

// One source of mount entries: its output parsed when it fits, otherwise
// stored whole under `raw_name` as it arrives.
struct Source {
  const char* command;
  const char* raw_name;
  DeviceOutput out;
  Status status;
  // The output was neither cut nor failed (as far as lines go), and fitted.
  bool parsed = false;

  Source(acquisition::Acquisition& acq, const char* cmd, const char* raw)
      : command(cmd), raw_name(raw), out(acq, raw, kMostParsed, Trim::kNo) {}

  void Run(acquisition::Acquisition& acq) {
    log::Debugf("Running: {}", command);
    status = acq.Adb->ShellTo({command}, &out);
    if (out.Overflowed()) {
      // Too large to parse: the bytes are kept, the lines are not read.
      (void)out.CloseIfStored();  // a failure to keep it is said by Failure()
      if (out.Refused()) {
        log::Infof("The output of `{}` ({} bytes) exceeds {}: kept whole in {}, not parsed",
                   command, out.Bytes(), adb::ShownSize(kMostParsed), raw_name);
      }
      return;
    }
    // The lines of a table cut short are kept: they are what the device said.
    bool cut = !status && adb::IsIncomplete(status.error());
    parsed = (status || cut) && !TrimSpace(out.Held()).empty();
    if (!parsed) log::Debugf("{} command failed or returned empty result", command);
  }

  // Why the table is not whole because of this source, if it is not.
  std::optional<Error> Failure() const {
    if (out.Overflowed()) {
      Error over = adb::OverLimitError(command, kMostParsed);
      std::string text = over.message();
      if (!out.Refused()) {
        text += fmt::format(", and it could not be kept: {}", out.Refused().error());
      } else {
        text += fmt::format("; kept {} in {}", status ? "whole" : "as it arrived", raw_name);
      }
      // The command's own failure, unless it was only the refusal above.
      if (!status && out.Refused()) text += fmt::format(" ({})", status.error());
      return Error::Wrap(std::move(text), over);
    }
    if (!status && adb::IsIncomplete(status.error())) return status.error();
    return std::nullopt;
  }
};

// The mount table from `mount` (every line kept) merged with /proc/mounts
// (only lines not seen yet). Device failures only mean missing data.
class Mounts : public Module {
 public:
  std::string Name() const override { return "mounts"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting mount information");
    // Views into the two outputs, which live until the end of Run; the
    // list is unset until a source gives a line.
    std::optional<std::vector<std::string_view>> lines;

    Source mount(acq, "mount", "mount.txt");
    mount.Run(acq);
    if (mount.parsed) {
      ForEachLine(mount.out.Held(), [&](std::string_view line) {
        if (!lines) lines.emplace();
        lines->push_back(line);
      });
    }

    Source proc(acq, "cat /proc/mounts", "proc_mounts.txt");
    proc.Run(acq);
    if (proc.parsed) {
      // An ordered set rather than a hash: the phone chooses these lines,
      // and no choice of lines makes a lookup cost more than log n
      // comparisons.
      std::set<std::string_view> seen;
      if (lines) seen.insert(lines->begin(), lines->end());
      ForEachLine(proc.out.Held(), [&](std::string_view line) {
        if (!lines) lines.emplace();
        if (seen.insert(line).second) lines->push_back(line);
      });
    }

    std::optional<std::vector<std::string>> entries;
    if (lines) entries.emplace(lines->begin(), lines->end());
    log::Debugf("Found {} mount entries", entries ? entries->size() : 0);
    // A source that could not be read to its end, or not parsed, is no
    // finding: the table collected so far is kept, and the module fails.
    for (const Source* source : {&mount, &proc}) {
      auto failure = source->Failure();
      if (!failure) continue;
      if (entries) {
        // The entries read so far are kept; a failure to keep them is said
        // and is part of the module's reason.
        if (auto s = saveDataToAcquisition(acq, "mounts.json", StringList(entries)); !s) {
          log::Errorf("Failed to keep the {} mount entries read in mounts.json: {}",
                      entries->size(), s.error());
          return Wrapf(*failure,
                       "failed to collect mount information: {}; the {} entries read could not "
                       "be kept: {}",
                       *failure, entries->size(), s.error());
        }
      }
      return Wrap(*failure, "failed to collect mount information");
    }
    return saveDataToAcquisition(acq, "mounts.json", StringList(entries));
  }
};

}  // namespace

std::unique_ptr<Module> NewMounts() { return std::make_unique<Mounts>(); }

}  // namespace kestrel::modules
