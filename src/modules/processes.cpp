#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

// The running processes: the collector's structured list when it is on the
// device, otherwise the text of the device's own `ps -A`. A failing
// collector fails the module; no text listing is taken in its place. A list
// cut short or holding a record that does not decode keeps the records that
// were whole (processes.json) and the collector's bytes (processes_raw.txt),
// and fails the module.
class Processes : public Module {
 public:
  std::string Name() const override { return "processes"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting list of running processes...");
    if (acq.Collector && !acq.Collector->Usable()) {
      log::Warning(fmt::format("WARNING: {}; listing processes with the device's ps instead",
                               acq.Collector->unusable));
    }
    if (acq.Collector && acq.Collector->Usable()) {
      std::string raw;
      adb::ProcessList partial;
      // A list beyond what is parsed is kept whole, as it arrives.
      DeviceOutput whole(acq, "processes_raw.txt", 0, Trim::kNo);
      auto processes = acq.Collector->Processes(&raw, &partial, &whole);
      if (!processes && (whole.InStore() || !whole.Refused())) {
        const Error& e = processes.error();
        (void)whole.CloseIfStored();
        if (!whole.Refused()) {
          return Wrapf(e, "{}, and it could not be kept: {}", e, whole.Refused().error());
        }
        return Wrapf(e, "{}; kept in processes_raw.txt", e);
      }
      if (!processes && !acq.Collector->Usable()) {
        // The program never ran: a collector that cannot be used, as one
        // that could not be installed.
        log::Warning(fmt::format("WARNING: {}; listing processes with the device's ps instead",
                                 acq.Collector->unusable));
        return listWithPs(acq);
      }
      if (!processes) {
        if (raw.empty()) return std::unexpected(processes.error());
        // What arrived is evidence: the records that were whole, and the
        // collector's own bytes, which also hold what did not decode.
        const Error& e = processes.error();
        // A failure to keep what arrived is said, and is part of the
        // module's reason.
        std::string lost;
        if (!partial.list.empty()) {
          if (auto s = saveList(acq, partial); !s) {
            log::Errorf("Failed to keep the {} whole processes in processes.json: {}",
                        partial.list.size(), s.error());
            lost += fmt::format("; processes.json could not be kept: {}", s.error());
          }
        }
        if (auto s = saveStringToAcquisition(acq, "processes_raw.txt", raw); !s) {
          log::Errorf("Failed to keep the collector's process list: {}", s.error());
          lost += fmt::format("; processes_raw.txt could not be kept: {}", s.error());
        }
        if (!lost.empty()) {
          return Wrapf(e, "the process list is incomplete ({} processes, not kept): {}{}",
                       partial.list.size(), e, lost);
        }
        return Wrap(e, "the process list is incomplete ({} processes kept)", partial.list.size());
      }
      return saveList(acq, *processes);
    }
    return listWithPs(acq);
  }

 private:
  static Status listWithPs(acquisition::Acquisition& acq) {
    DeviceOutput out(acq, "processes.txt");
    Status s = acq.Adb->ShellTo({"ps -A"}, &out);
    if (!out.Refused()) return out.Refused();
    if (!s) {
      out.Keep(s.error());
      return Wrap(s.error(), "failed to run `adb shell ps -A`");
    }
    return out.Save();
  }

  static Status saveList(acquisition::Acquisition& acq, const adb::ProcessList& processes) {
    return saveDataToAcquisition(
        acq, "processes.json",
        [&](json::Writer& w, const std::function<Status()>& flush) -> Status {
          if (!processes.present) {
            w.Null();
            return {};
          }
          w.BeginArray();
          size_t n = 0;
          for (const auto& p : processes.list) {
            p.WriteJson(w);
            if (++n % 256 == 0) {
              if (auto s = flush(); !s) return s;
            }
          }
          w.EndArray();
          return {};
        });
  }
};

}  // namespace

std::unique_ptr<Module> NewProcesses() { return std::make_unique<Processes>(); }

}  // namespace kestrel::modules
