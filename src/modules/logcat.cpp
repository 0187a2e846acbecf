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
    auto current = acq.Adb->Shell({"logcat", "-d", "-b", "all", "\"*:V\""});
    if (!current) {
      keepIncomplete(acq, "logcat.txt", current.status.error(), current.text);
      return Wrapf(current.status.error(), "failed to run `adb shell logcat`: {}",
                   current.status.error());
    }
    if (auto s = saveStringToAcquisition(acq, "logcat.txt", current.text); !s) return s;

    auto old = acq.Adb->Shell({"logcat", "-L", "-b", "all", "\"*:V\""});
    if (!old) {
      const Error& e = old.status.error();
      if (adb::IsIncomplete(e)) {
        keepIncomplete(acq, "logcat_old.txt", e, old.text);
        return Wrapf(e, "failed to run `adb shell logcat -L`: {}", e);
      }
      // Devices without a previous-boot buffer simply have nothing to add.
      log::Debugf("failed to run `adb shell logcat -L`: {}", e);
      return {};
    }
    return saveStringToAcquisition(acq, "logcat_old.txt", old.text);
  }
};

}  // namespace

std::unique_ptr<Module> NewLogcat() { return std::make_unique<Logcat>(); }

}  // namespace kestrel::modules
