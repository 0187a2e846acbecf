#include "console/progress.h"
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

    if (acq.Streaming()) {
      auto s = acq.StreamBackupToZip(arg, "backup.ab");
      if (!s) {
        return Wrap(s.error(), "failed to stream backup to encrypted archive");
      }
    } else if (auto s = backupIntoFolder(acq, arg); !s) {
      return s;
    }
    log::Info("Backup completed!");
    return {};
  }

 private:
  // The same completeness-checked stream as in the archive (adb's own
  // backup command exits 0 and leaves a prefix when the link drops): what
  // arrived is kept as backup.ab, and a cut or refused backup fails.
  static Status backupIntoFolder(acquisition::Acquisition& acq, const std::string& arg) {
    acquisition::StreamingPuller puller(acq.Adb->ExePath, acq.Adb->Serial,
                                        acquisition::kMaxPullMemory, *acq.Adb->runner);
    auto sink = acq.store->Create("backup.ab");
    if (!sink) return std::unexpected(sink.error());
    console::Progress progress("Backup");
    console::ProgressWriter counted(sink->get(), progress);
    Status s = puller.BackupToWriter(arg, &counted);
    progress.Finish();
    Status closed = (*sink)->Close();
    if (s) s = closed;
    if (!s) {
      log::Debugf("Impossible to get backup: {}", s.error());
      return s;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewBackup() { return std::make_unique<Backup>(); }

}  // namespace kestrel::modules
