#include "acquisition/backup_unpack.h"
#include "acquisition/sealed_spool.h"
#include "console/prompt.h"
#include "log/logger.h"
#include "modules/all.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

constexpr const char* kBackupFile = "backup.ab";
constexpr const char* kUnpackFolder = "backup";

// Says what the unpacking found.
void Report(const acquisition::BackupContent& c) {
  if (!c.header_read) {
    log::Infof("The backup's content was not unpacked: {}", c.problem);
    return;
  }
  if (!c.encryption.empty() && c.encryption != "none") {
    log::Warning(fmt::format("WARNING: {}", c.problem));
    return;
  }
  log::Infof("Backup unpacked into {}/: {} files of {} packages", kUnpackFolder, c.entries,
             c.packages.size());
  size_t skipped = c.not_unpacked.size() + c.not_unpacked_unlisted;
  if (skipped > 0) {
    log::Infof("{} entries of the backup were not unpacked (named in run.json)", skipped);
  }
  if (!c.problem.empty()) log::Infof("The backup's content ends early: {}", c.problem);
}

// Asks whether to take an Android backup, and of what, stores the stream
// as backup.ab and its content, unpacked, below backup/.
class Backup : public Module {
 public:
  std::string Name() const override { return "backup"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Would you like to take a backup of the device?");
    auto choice = acq.answers.Select("Backup", {"Only SMS", "Everything", "No backup"});
    if (!choice) {
      return Wrap(choice.error(), "failed to make selection for backup option");
    }
    if (*choice == "No backup") return {};
    std::string arg = *choice == "Everything" ? "-all" : "com.android.providers.telephony";
    log::Infof(
        "Generating a backup with argument {}. Please check the device to authorize the "
        "backup...\n",
        arg);

    acquisition::BackupContent content;
    content.file = kBackupFile;
    Status s = Take(acq, arg, content);
    if (content.header_read || !content.problem.empty()) {
      Report(content);
      acq.run.backup = std::move(content);
    }
    // adb's own backup command exits 0 and leaves a prefix when the link
    // drops: the backup comes through the completeness-checked stream.
    if (!s) {
      log::Debugf("Impossible to get backup: {}", s.error());
      return s;
    }
    log::Info("Backup completed!");
    return {};
  }

 private:
  // Copies the backup and unpacks it. In the folder both happen as the
  // bytes arrive; the archive takes one entry at a time, so there the bytes
  // are spooled, sealed, and unpacked once backup.ab is complete.
  Status Take(acquisition::Acquisition& acq, const std::string& arg,
              acquisition::BackupContent& content) {
    if (!acq.Streaming()) {
      acquisition::BackupUnpacker unpack(*acq.store, kUnpackFolder, content);
      Status s = acq.CopyBackup(arg, kBackupFile, &unpack);
      unpack.Finish();
      return s;
    }
    auto spool = acquisition::SealedSpool::Create();
    if (!spool) {
      content.problem = fmt::format("not unpacked: {}", spool.error());
      return acq.CopyBackup(arg, kBackupFile);
    }
    Status s = acq.CopyBackup(arg, kBackupFile, spool->get());
    acquisition::BackupUnpacker unpack(*acq.store, kUnpackFolder, content);
    auto replayed = (*spool)->Replay(unpack);
    unpack.Finish();
    if (!replayed) {
      if (content.problem.empty()) content.problem = replayed.error().message();
    } else if (const auto* stored = acq.store->ledger().Find(kBackupFile);
               stored != nullptr && !stored->sha256.empty() && stored->sha256 != *replayed) {
      content.problem = "the scratch copy differs from backup.ab: the unpacked files are suspect";
    }
    return s;
  }
};

}  // namespace

std::unique_ptr<Module> NewBackup() { return std::make_unique<Backup>(); }

}  // namespace kestrel::modules
