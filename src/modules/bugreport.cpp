#include "acquisition/puller.h"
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
        return Wrap(s.error(), "failed to stream bugreport to encrypted archive");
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
  // phone. A cut copy stays in the folder as it arrived; a report that the
  // phone never made leaves no file.
  static Status bugreportIntoFolder(acquisition::Acquisition& acq) {
    if (auto s = checkDeviceReachable(acq); !s) {
      log::Debugf("Impossible to generate bugreport: {}", s.error());
      return s;
    }
    acquisition::StreamingPuller puller(acq.Adb->ExePath, acq.Adb->Serial,
                                        acquisition::kMaxPullMemory, *acq.Adb->runner);
    OpenedOnFirstByte file(*acq.store, "bugreport.zip");
    console::Progress progress("Bug report");
    console::DeviceProgressWriter generating(nullptr, progress);
    progress.KeepClockRunning();
    console::ProgressWriter counted(&file, progress);
    Status s = puller.BugreportToWriter(&counted, &generating);
    progress.Finish();
    Status closed = file.Close();
    if (s) s = closed;
    if (!s) {
      log::Debugf("Impossible to generate bugreport: {}", s.error());
      return s;
    }
    return {};
  }

  // An output of the store that is created with the first byte written to it.
  class OpenedOnFirstByte : public Writer {
   public:
    OpenedOnFirstByte(acquisition::Store& store, std::string name)
        : store_(store), name_(std::move(name)) {}
    Status Write(std::string_view data) override {
      if (!out_) {
        auto out = store_.Create(name_);
        if (!out) return std::unexpected(out.error());
        out_ = std::move(*out);
      }
      return out_->Write(data);
    }
    Status Close() { return out_ ? out_->Close() : Status(); }

   private:
    acquisition::Store& store_;
    std::string name_;
    std::unique_ptr<acquisition::Output> out_;
  };
};

}  // namespace

std::unique_ptr<Module> NewBugreport() { return std::make_unique<Bugreport>(); }

}  // namespace kestrel::modules
