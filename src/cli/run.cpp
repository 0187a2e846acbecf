#include "cli/run.h"

#include "acquisition/acquisition.h"
#include "acquisition/secure.h"
#include "adb/runner.h"
#include "console/markup.h"
#include "console/prompt.h"
#include "log/logger.h"
#include "modules/module.h"
#include "platform/signals.h"
#include "platform/terminal.h"

namespace kestrel::cli {

void ListModules() {
  log::Info("List of modules:");
  for (const auto& module : modules::List()) log::Infof("- {}", module->Name());
}

void RunModules(acquisition::Acquisition& acq,
                const std::vector<std::unique_ptr<modules::Module>>& list, const Options& options) {
  for (const auto& module : list) {
    if (platform::Interrupted()) break;
    if (acq.store && acq.store->Broken()) break;
    if (!options.module.empty() && options.module != module->Name()) continue;
    adb::SetActivity(module->Name());
    if (auto s = module->InitStorage(acq.StoragePath); !s) {
      log::Infof("ERROR: failed to initialize storage for module {}: {}", module->Name(),
                 s.error());
      continue;
    }
    if (auto s = module->Run(acq, options.fast); !s) {
      // Output cut short and results that could not be stored are lost
      // evidence: said at ERROR, not in passing.
      if (adb::IsIncomplete(s.error()) || acquisition::IsStorageFailure(s.error()) ||
          (acq.store && acq.store->Broken())) {
        log::Errorf("ERROR: failed to run module {}: {}", module->Name(), s.error());
      } else {
        log::Infof("ERROR: failed to run module {}: {}", module->Name(), s.error());
      }
    }
  }
  adb::SetActivity("");
  if (acq.store && acq.store->Broken()) {
    log::Errorf(
        "ERROR: the encrypted archive can no longer be written ({}); the remaining modules were "
        "skipped and the archive is incomplete",
        *acq.store->Broken());
  }
}

int RunAcquisition(adb::ADB& adb, const Options& options) {
  auto created = acquisition::New(adb, options.output);
  if (!created) {
    log::Debug(created.error());
    log::FatalExc("Impossible to initialise the acquisition", created.error());
  }
  acquisition::Acquisition& acq = **created;
  log::Infof("Started new acquisition in {}", acq.StoragePath);

  // From here on the first Ctrl+C (or SIGTERM) stops the device command in
  // progress and skips the remaining modules; the acquisition is finished
  // with what has been collected.
  platform::InstallInterruptHandlers();
  RunModules(acq, modules::List(), options);
  int interrupt = platform::PendingInterrupt();
  if (interrupt != 0) {
    log::Warning(fmt::format(
        "Acquisition interrupted: {} received; the remaining modules were skipped and the "
        "acquisition is finished with what has been collected",
        platform::SignalName(interrupt)));
  }
  platform::BeginFinishing();

  if (acq.StreamingMode) {
    log::Info("Finalizing encrypted acquisition...");
  } else {
    if (auto s = acquisition::HashFiles(acq); !s) {
      log::ErrorExc("Failed to generate list of file hashes", s.error());
      return 0;
    }
    if (auto s = acquisition::StoreInfo(acq); !s) {
      log::ErrorExc("Failed to store the acquisition details", s.error());
    }
    if (auto s = acquisition::StoreSecurely(acq); !s) {
      log::ErrorExc("Something failed while encrypting the acquisition", s.error());
      log::Warning(
          "WARNING: The secure storage of the acquisition folder failed! The data is "
          "unencrypted!");
    }
  }

  acquisition::Complete(acq);
  log::Info("Acquisition completed.");

  console::Print("Press {{Enter}}::bold|green to finish ...\n");
  console::WaitForEnter();
  // An interrupted run ends as the signal would have ended it.
  interrupt = platform::PendingInterrupt();
  return interrupt != 0 ? 128 + interrupt : 0;
}

}  // namespace kestrel::cli
