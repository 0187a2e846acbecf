#include "console/prompt.h"
#include "log/logger.h"
#include "modules/all.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// Asks whether to take an Android backup, and of what, and stores the stream
// as backup.ab.
class Backup : public Module {
 public:
  std::string Name() const override { return "backup"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Would you like to take a backup of the device?");
    auto choice = console::Select("Backup", {"Only SMS", "Everything", "No backup"});
    if (!choice) {
      return Wrap(choice.error(), "failed to make selection for backup option");
    }
    if (*choice == "No backup") return {};
    std::string arg = *choice == "Everything" ? "-all" : "com.android.providers.telephony";
    log::Infof(
        "Generating a backup with argument {}. Please check the device to authorize the "
        "backup...\n",
        arg);

    // adb's own backup command exits 0 and leaves a prefix when the link
    // drops: the backup comes through the completeness-checked stream.
    if (auto s = acq.CopyBackup(arg, "backup.ab"); !s) {
      log::Debugf("Impossible to get backup: {}", s.error());
      return s;
    }
    log::Info("Backup completed!");
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewBackup() { return std::make_unique<Backup>(); }

}  // namespace kestrel::modules
