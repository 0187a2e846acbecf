#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// Everything in the device's temporary folder, below tmp/ with its path
// relative to that folder. Failures never fail the module.
class Temp : public Module {
 public:
  std::string Name() const override { return "temp"; }

  Status InitStorage(const std::string& folder) override {
    StoragePath = folder;
    TempPath = platform::JoinPath(folder, "tmp");
    return {};
  }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting files in tmp folder...");
    if (auto s = acq.store->MakeFolder("tmp"); !s) {
      return Wrapf(s.error(), "failed to create tmp folder: {}", s.error());
    }
    auto result = acq.Adb->ListFiles(acq.TmpDir, true);
    if (!result) {
      log::Errorf("Failed to list temp folder {}: {}", acq.TmpDir, result.error());
      return {};
    }
    const auto& listed = *result;
    std::set<std::string> folders;
    if (!listed.empty()) folders = DeviceFolders(*acq.Adb, acq.TmpDir);
    for (const auto& path : listed) {
      if (path == acq.TmpDir) continue;
      // The phone's listing decides the names: one that is not below the
      // folder, or climbs out of tmp/, is never written.
      std::optional<std::string> name;
      if (path.starts_with(acq.TmpDir)) name = NameBelow("tmp", path.substr(acq.TmpDir.size()));
      if (!name) {
        log::Errorf("Skipping temp file with path traversal: {}", path);
        continue;
      }
      if (folders.contains(path)) {
        // Made, not copied: its files follow one by one.
        log::Debugf("Skipping folder {}: its files are copied one by one", path);
        if (auto s = MakeFolders(*acq.store, *name); !s) {
          log::Debugf("Failed to create folder for temp folder {}: {}", path, s.error());
        }
        continue;
      }
      auto copied = acq.CopyFromDevice(path, *name);
      if (acq.Streaming()) {
        if (!copied.opened) {
          log::Errorf("Failed to create zip entry for temp file {}: {}\n", path,
                      copied.status.error());
        } else if (!copied) {
          log::Errorf("Failed to stream temp file {}: {}\n", path, copied.status.error());
        } else {
          log::Debugf("Streamed temp file {} directly to encrypted archive as {}", path, *name);
        }
      } else if (!copied) {
        log::Debugf("Failed to pull temp file {}: {}", path,
                    copied.text.empty() ? copied.status.error().message()
                                        : std::string(TrimSpace(copied.text)));
      }
    }
    return {};
  }

  std::string TempPath;
};

}  // namespace

std::unique_ptr<Module> NewTemp() { return std::make_unique<Temp>(); }

}  // namespace kestrel::modules
