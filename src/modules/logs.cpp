#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// System log files: four fixed files, then whatever lies in three log
// folders, each stored under logs/ followed by its device path. A copy that
// fails is logged for that file alone; files the shell user may not read are
// passed over in silence.
class Logs : public Module {
 public:
  std::string Name() const override { return "logs"; }

  Status InitStorage(const std::string& folder) override {
    StoragePath = folder;
    LogsPath = platform::JoinPath(folder, "logs");
    return {};
  }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting system logs...");
    // Made through the store, so that an archive run writes nothing here.
    if (auto s = acq.store->MakeFolder("logs"); !s) {
      return Wrapf(s.error(), "failed to create logs folder: {}", s.error());
    }
    std::vector<std::string> work = {"/data/system/uiderrors.txt", "/proc/kmsg", "/proc/last_kmsg",
                                     "/sys/fs/pstore/console-ramoops"};
    std::set<std::string> folders;
    for (const char* folder : {"/data/anr/", "/data/log/", "/sdcard/log/"}) {
      auto result = acq.Adb->ListFiles(folder, true);
      if (!result) {
        log::Errorf("Failed to list log folder {}: {}", folder, result.error());
        continue;
      }
      auto& listed = *result;
      if (listed.empty()) continue;
      log::Debugf("Files in {}: [{}]", folder, fmt::join(listed, " "));
      for (auto& path : listed) {
        // A path the phone lists outside the folder it was asked about is
        // not one of its files.
        if (!path.starts_with(folder) && path + "/" != folder) {
          log::Errorf("Skipping log file with path traversal: {}", path);
          continue;
        }
        work.push_back(std::move(path));
      }
      folders.merge(DeviceFolders(*acq.Adb, folder));
    }

    for (const auto& path : work) {
      auto name = NameBelow("logs", path);
      if (!name) {
        log::Errorf("Skipping log file with path traversal: {}", path);
        continue;
      }
      if (folders.contains(path)) {
        // A folder is made, not copied: its files are listed and copied one
        // by one (pulling it whole first would nest a second copy of each
        // sub-folder inside itself).
        log::Debugf("Skipping folder {}: its files are copied one by one", path);
        if (auto s = MakeFolders(*acq.store, *name); !s) {
          log::Errorf("Failed to create folders for logs {}: {}\n",
                      platform::JoinPath(StoragePath, *name) + "/", s.error());
        }
        continue;
      }
      if (acq.Streaming()) {
        Stream(acq, path, *name);
      } else {
        Pull(acq, path, *name);
      }
    }
    return {};
  }

  std::string LogsPath;

 private:
  static void Stream(acquisition::Acquisition& acq, const std::string& path,
                     const std::string& name) {
    log::Debugf("From: {}", path);
    log::Debugf("To encrypted archive as: {}", name);
    auto copied = acq.CopyFromDevice(path, name);
    if (!copied.opened) {
      log::Errorf("Failed to create zip entry for log {}: {}\n", path, copied.status.error());
    } else if (copied) {
      log::Debugf("Streamed log file {} directly to encrypted archive", path);
    } else if (adb::IsIncomplete(copied.status.error()) || !Unreadable(*acq.Adb, path)) {
      // The copy runs without the device's error text (it would end up in
      // the data), so a refusal is told by asking the device.
      log::Errorf("Failed to stream log file {}: {}\n", path, copied.status.error());
    }
  }

  void Pull(acquisition::Acquisition& acq, const std::string& path, const std::string& name) {
    std::string local = platform::JoinPath(StoragePath, name);
    std::string parent = name.substr(0, name.rfind('/'));
    log::Debugf("From: {}", path);
    log::Debugf("To: {}", local);
    if (auto s = MakeFolders(*acq.store, parent); !s) {
      log::Errorf("Failed to create folders for logs {}: {}\n",
                  platform::JoinPath(StoragePath, parent) + "/", s.error());
      return;
    }
    auto copied = acq.CopyFromDevice(path, name);
    if (!copied && !ContainsNoCase(copied.text, "Permission denied")) {
      log::Errorf("Failed to pull log file {}: {}\n", path, TrimSpace(copied.text));
    }
  }
};

}  // namespace

std::unique_ptr<Module> NewLogs() { return std::make_unique<Logs>(); }

}  // namespace kestrel::modules
