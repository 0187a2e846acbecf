#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

// The logcat buffers of this boot and of the previous one. The quotes around
// *:V reach the device's shell, which removes them, so the asterisk is never
// expanded there.
class Logcat : public Module {
 public:
  std::string Name() const override { return "logcat"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting logcat...");
    // Both dumps go into the store as they arrive, whatever their size.
    DeviceOutput current(acq, "logcat.txt");
    Status s = acq.Adb->ShellTo({"logcat", "-d", "-b", "all", "\"*:V\""}, &current);
    if (!current.Refused()) return current.Refused();
    if (!s) {
      current.Keep(s.error());
      return Wrap(s.error(), "failed to run `adb shell logcat`");
    }
    if (auto saved = current.Save(); !saved) return saved;

    DeviceOutput old(acq, "logcat_old.txt");
    s = acq.Adb->ShellTo({"logcat", "-L", "-b", "all", "\"*:V\""}, &old);
    if (!old.Refused()) return old.Refused();
    if (!s) {
      const Error& e = s.error();
      old.Keep(e);
      if (adb::IsIncomplete(e)) return Wrap(e, "failed to run `adb shell logcat -L`");
      // Devices without a previous-boot buffer simply have nothing to add.
      log::Debugf("failed to run `adb shell logcat -L`: {}", e);
      return {};
    }
    return old.Save();
  }
};

}  // namespace

std::unique_ptr<Module> NewLogcat() { return std::make_unique<Logcat>(); }

}  // namespace kestrel::modules
