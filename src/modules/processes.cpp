#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

// The running processes: the collector's structured list when it is on the
// device, otherwise the text of the device's own `ps -A`.
class Processes : public Module {
 public:
  std::string Name() const override { return "processes"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting list of running processes...");
    auto out = acq.Adb->Shell({"ps -A"});
    if (!out) {
      keepIncomplete(acq, "processes.txt", out.status.error(), out.text);
      return Wrapf(out.status.error(), "failed to run `adb shell ps -A`: {}", out.status.error());
    }
    return saveStringToAcquisition(acq, "processes.txt", out.text);
  }
};

}  // namespace

std::unique_ptr<Module> NewProcesses() { return std::make_unique<Processes>(); }

}  // namespace kestrel::modules
