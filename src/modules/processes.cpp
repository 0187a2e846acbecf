#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

// The running processes: the collector's structured list when it is on the
// device, otherwise the text of the device's own `ps -A`. A failing
// collector fails the module; no text listing is taken in its place.
class Processes : public Module {
 public:
  std::string Name() const override { return "processes"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting list of running processes...");
    if (acq.Collector) {
      auto processes = acq.Collector->Processes();
      if (!processes) return std::unexpected(processes.error());
      return saveDataToAcquisition(
          acq, "processes.json",
          [&](json::Writer& w, const std::function<Status()>& flush) -> Status {
            if (!processes->present) {
              w.Null();
              return {};
            }
            w.BeginArray();
            size_t n = 0;
            for (const auto& p : processes->list) {
              p.WriteJson(w);
              if (++n % 256 == 0) {
                if (auto s = flush(); !s) return s;
              }
            }
            w.EndArray();
            return {};
          });
    }
    auto out = acq.Adb->Shell({"ps -A"});
    if (!out) {
      keepIncomplete(acq, "processes.txt", out.status.error(), out.text);
      return Wrapf(out.status.error(), "failed to run `adb shell ps -A`: {}", out.status.error());
    }
    return saveStringToAcquisition(acq, "processes.txt", out.text);
  }
};

}  // namespace

std::unique_ptr<Module> NewProcesses() { return std::make_unique<Processes>(); }

}  // namespace kestrel::modules
