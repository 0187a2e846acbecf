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
      auto out = acq.Adb->Shell({fmt::format("cmd settings list {}", ns)});
      std::string file = fmt::format("settings_{}.txt", ns);
      if (!out) {
        keepIncomplete(acq, file, out.status.error(), out.text);
        return Wrapf(out.status.error(), "failed to run `cmd settings {}`: {}", ns,
                     out.status.error());
      }
      if (auto s = saveStringToAcquisition(acq, file, out.text); !s) {
        log::Errorf("Impossible to save settings: {}", s.error());
      }
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewSettings() { return std::make_unique<Settings>(); }

}  // namespace kestrel::modules
