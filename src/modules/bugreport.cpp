#include "acquisition/streaming_buffer.h"
#include "console/progress.h"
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
  // The phone generates the report with its progress lines (bugreportz -p;
  // adb's own bugreport command shows none of it unless it writes to a
  // terminal itself), and the report is copied through the
  // completeness-checked stream into bugreport.zip, then removed from the
  // phone. A cut copy stays in the folder as it arrived.
  static Status bugreportIntoFolder(acquisition::Acquisition& acq) {
    if (auto s = checkDeviceReachable(acq); !s) {
      log::Debugf("Impossible to generate bugreport: {}", s.error());
      return s;
    }
    acquisition::StreamingPuller puller(acq.Adb->ExePath, acq.Adb->Serial,
                                        acquisition::kMaxPullMemory, *acq.Adb->runner);
    auto sink = acq.store->Create("bugreport.zip");
    if (!sink) return std::unexpected(sink.error());
    console::Progress progress("Bug report");
    console::DeviceProgressWriter generating(nullptr, progress);
    console::ProgressWriter counted(sink->get(), progress);
    Status s = puller.BugreportToWriter(&counted, &generating);
    progress.Finish();
    Status closed = (*sink)->Close();
    if (s) s = closed;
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
