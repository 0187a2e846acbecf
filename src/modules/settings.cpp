#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

// The three settings tables, each saved as settings_<namespace>.txt. A failed
// command stops the module; a failed save is logged and the next table follows.
class Settings : public Module {
 public:
  std::string Name() const override { return "settings"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting device settings...");
    for (const char* ns : {"system", "secure", "global"}) {
      std::string file = fmt::format("settings_{}.txt", ns);
      DeviceOutput out(acq, file);
      Status s = acq.Adb->ShellTo({fmt::format("cmd settings list {}", ns)}, &out);
      if (!out.Refused()) {
        // The store refused the table: said, and the next table follows.
        log::Errorf("Impossible to save settings: {}", out.Refused().error());
        continue;
      }
      if (!s) {
        out.Keep(s.error());
        return Wrap(s.error(), "failed to run `cmd settings {}`", ns);
      }
      if (auto saved = out.Save(); !saved) {
        log::Errorf("Impossible to save settings: {}", saved.error());
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewSettings() { return std::make_unique<Settings>(); }

}  // namespace kestrel::modules
