#include "console/progress.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/transfer.h"
#include "platform/files.h"

namespace kestrel::modules {
namespace {

// Has the device produce a full bug report and stores it as bugreport.zip.
class Bugreport : public Module {
 public:
  std::string Name() const override { return "bugreport"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Generating a bugreport for the device...");
    if (acq.Streaming()) {
      auto s = acq.StreamBugreportToZip("bugreport.zip");
      if (!s) {
        return Wrapf(s.error(), "failed to stream bugreport to encrypted archive: {}", s.error());
      }
    } else if (auto s = bugreportIntoFolder(acq); !s) {
      return s;
    }
    log::Debug("Bugreport completed!");
    return {};
  }

 private:
  // adb runs in the acquisition folder and writes bugreport.zip there.
  static Status bugreportIntoFolder(acquisition::Acquisition& acq) {
    auto folder = outputFolder(acq, "bugreport.zip");
    if (!folder) return std::unexpected(folder.error());
    std::string path = platform::JoinPath(*folder, "bugreport.zip");
    console::Progress progress("Bug report");
    progress.WatchFile(path);
    Status s = checkDeviceReachable(acq);
    if (s) s = acq.Adb->Bugreport(*folder);
    progress.Finish();
    // adb can end without an error and without a report (a device whose
    // report generation failed); that is no bug report.
    if (s) {
      auto st = platform::Lstat(path);
      if (!st) {
        s = Wrapf(st.error(), "adb wrote no bugreport.zip: {}", st.error());
      } else if (st->st_size == 0) {
        s = Fail("adb wrote an empty bugreport.zip");
      }
    }
    if (!s) {
      log::Debugf("Impossible to generate bugreport: {}", s.error());
      return s;
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewBugreport() { return std::make_unique<Bugreport>(); }

}  // namespace kestrel::modules
