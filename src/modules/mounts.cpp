#include <algorithm>

#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// The mount table from `mount` (every line kept) merged with /proc/mounts
// (only lines not seen yet). Device failures only mean missing data.
class Mounts : public Module {
 public:
  std::string Name() const override { return "mounts"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting mount information");
    std::optional<std::vector<std::string>> entries;

    log::Debug("Running: mount");
    auto mount = acq.Adb->Shell({"mount"});
    // The lines of a table cut short are kept: they are what the device said.
    bool mount_cut = !mount && adb::IsIncomplete(mount.status.error());
    if ((!mount && !mount_cut) || mount.text.empty()) {
      log::Debug("mount command failed or returned empty result");
    } else {
      for (const auto& line : Split(TrimSpace(mount.text), '\n')) {
        std::string_view trimmed = TrimSpace(line);
        if (trimmed.empty()) continue;
        if (!entries) entries.emplace();
        entries->emplace_back(trimmed);
      }
    }

    log::Debug("Running: cat /proc/mounts");
    auto proc = acq.Adb->Shell({"cat /proc/mounts"});
    bool proc_cut = !proc && adb::IsIncomplete(proc.status.error());
    if ((!proc && !proc_cut) || proc.text.empty()) {
      log::Debug("cat /proc/mounts command failed or returned empty result");
    } else {
      for (const auto& line : Split(TrimSpace(proc.text), '\n')) {
        std::string trimmed(TrimSpace(line));
        if (trimmed.empty()) continue;
        if (!entries) entries.emplace();
        if (std::find(entries->begin(), entries->end(), trimmed) == entries->end()) {
          entries->push_back(std::move(trimmed));
        }
      }
    }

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
