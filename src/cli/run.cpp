#include "cli/run.h"

#include "acquisition/acquisition.h"
#include "acquisition/secure.h"
#include "adb/runner.h"
#include "console/markup.h"
#include "log/logger.h"
#include "modules/module.h"
#include "platform/terminal.h"

namespace kestrel::cli {

void ListModules() {
  log::Info("List of modules:");
  for (const auto& module : modules::List()) log::Infof("- {}", module->Name());
}

void RunModules(acquisition::Acquisition& acq,
                const std::vector<std::unique_ptr<modules::Module>>& list, const Options& options) {
  for (const auto& module : list) {
    if (!options.module.empty() && options.module != module->Name()) continue;
    if (auto s = module->InitStorage(acq.StoragePath); !s) {
      log::Infof("ERROR: failed to initialize storage for module {}: {}", module->Name(),
                 s.error());
      continue;
    }
    if (auto s = module->Run(acq, options.fast); !s) {
      // Output cut short is lost evidence: said at ERROR, not in passing.
      if (adb::IsIncomplete(s.error())) {
        log::Errorf("ERROR: failed to run module {}: {}", module->Name(), s.error());
      } else {
        log::Infof("ERROR: failed to run module {}: {}", module->Name(), s.error());
      }
    }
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

  RunModules(acq, modules::List(), options);

  if (acq.StreamingMode) {
    log::Info("Finalizing encrypted acquisition...");
  } else {
    if (auto s = acquisition::HashFiles(acq); !s) {
      log::ErrorExc("Failed to generate list of file hashes", s.error());
      return 0;
    }
    (void)acquisition::StoreInfo(acq);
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
  platform::WaitForInput();
  return 0;
}

}  // namespace kestrel::cli
