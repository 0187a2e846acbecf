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

    log::Debug("Running: mount");
    auto mount = acq.Adb->Shell({"mount"});
    // The lines of a table cut short are kept: they are what the device said.
    bool mount_cut = !mount && adb::IsIncomplete(mount.status.error());
    if ((!mount && !mount_cut) || mount.text.empty()) {
      log::Debug("mount command failed or returned empty result");
    } else {
      ForEachLine(mount.text, [&](std::string_view line) {
        if (!lines) lines.emplace();
        lines->push_back(line);
      });
    }

    log::Debug("Running: cat /proc/mounts");
    auto proc = acq.Adb->Shell({"cat /proc/mounts"});
    bool proc_cut = !proc && adb::IsIncomplete(proc.status.error());
    if ((!proc && !proc_cut) || proc.text.empty()) {
      log::Debug("cat /proc/mounts command failed or returned empty result");
    } else {
      // An ordered set rather than a hash: the phone chooses these lines,
      // and no choice of lines makes a lookup cost more than log n
      // comparisons.
      std::set<std::string_view> seen;
      if (lines) seen.insert(lines->begin(), lines->end());
      ForEachLine(proc.text, [&](std::string_view line) {
        if (!lines) lines.emplace();
        if (seen.insert(line).second) lines->push_back(line);
      });
    }

    std::optional<std::vector<std::string>> entries;
    if (lines) entries.emplace(lines->begin(), lines->end());
    log::Debugf("Found {} mount entries", entries ? entries->size() : 0);
    // A source that could not be read to its end is no finding: the table
    // collected so far is kept, and the module fails.
    for (const auto* out : {&mount, &proc}) {
      if (*out || !adb::IsIncomplete(out->status.error())) continue;
      if (entries) (void)saveDataToAcquisition(acq, "mounts.json", StringList(entries));
      return Wrapf(out->status.error(), "failed to collect mount information: {}",
                   out->status.error());
    }
    return saveDataToAcquisition(acq, "mounts.json", StringList(entries));
  }
};

}  // namespace

std::unique_ptr<Module> NewMounts() { return std::make_unique<Mounts>(); }

}  // namespace kestrel::modules
