#include "log/logger.h"
#include "modules/all.h"
#include "modules/transfer.h"

namespace kestrel::modules {
namespace {

// Has the device produce a full bug report and stores it as bugreport.zip.
class Bugreport : public Module {
 public:
  std::string Name() const override { return "bugreport"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Generating a bugreport for the device...");
    if (auto s = checkDeviceReachable(acq); !s) {
      log::Debugf("Impossible to generate bugreport: {}", s.error());
      return s;
    }
    // The phone generates the report with its progress lines (adb's own
    // bugreport command shows none of them unless it writes to a terminal),
    // and the report comes through the completeness-checked stream.
    if (auto s = acq.CopyBugreport("bugreport.zip"); !s) {
      log::Debugf("Impossible to generate bugreport: {}", s.error());
      return s;
    }
    log::Debug("Bugreport completed!");
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewBugreport() { return std::make_unique<Bugreport>(); }

}  // namespace kestrel::modules
