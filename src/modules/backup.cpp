#include <fcntl.h>

#include "console/progress.h"
#include "console/prompt.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/transfer.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

constexpr std::string_view kBackupMagic = "ANDROID BACKUP\n";

// A backup file that adb wrote: the phone's owner may refuse (or let time
// out) the confirmation on the device, and adb then leaves an empty file and
// succeeds. The file is kept whatever it holds.
Status checkBackupFile(const std::string& path) {
  auto file = platform::File::Open(path, O_RDONLY);
  if (!file) return Wrapf(file.error(), "adb wrote no backup file: {}", file.error());
  std::string head(kBackupMagic.size(), '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = file->Read(head.data() + got, head.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (got == 0) return Fail("the device sent no backup data (refused or timed out on the device)");
  if (head != kBackupMagic) {
    return Fail("the file adb wrote is not an Android backup stream");
  }
  return {};
}

// Asks whether to take an Android backup, and of what, and stores the stream
// as backup.ab.
class Backup : public Module {
 public:
  std::string Name() const override { return "backup"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Would you like to take a backup of the device?");
    auto choice = console::Select("Backup", {"Only SMS", "Everything", "No backup"});
    if (!choice) {
      return Wrapf(choice.error(), "failed to make selection for backup option: {}",
                   choice.error());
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
        return Wrapf(s.error(), "failed to stream backup to encrypted archive: {}", s.error());
      }
    } else if (auto s = backupIntoFolder(acq, arg); !s) {
      return s;
    }
    log::Info("Backup completed!");
    return {};
  }

 private:
  // adb runs in the acquisition folder, so backup.ab is written where it
  // belongs and nothing in the examiner's working folder is touched.
  static Status backupIntoFolder(acquisition::Acquisition& acq, const std::string& arg) {
    auto folder = outputFolder(acq, "backup.ab");
    if (!folder) return std::unexpected(folder.error());
    std::string path = platform::JoinPath(*folder, "backup.ab");
    console::Progress progress("Backup");
    progress.WatchFile(path);
    Status s = checkDeviceReachable(acq);
    if (s) s = acq.Adb->Backup(arg, *folder);
    progress.Finish();
    if (s) s = checkBackupFile(path);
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
