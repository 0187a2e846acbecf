// The acquisition run: create the acquisition, run the modules in registry
// order, finish (hash list, record, secure storage, completion) and wait for
// the operator.
#pragma once

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "cli/context.h"
#include "cli/options.h"
#include "modules/module.h"

namespace kestrel::cli {

// Logs "List of modules:" and one "- NAME" line per module, in order.
void ListModules();

// Runs the modules in order (only the one named by options.module when set).
// Failures are logged and the next module starts.
void RunModules(acquisition::Acquisition& acq,
                const std::vector<std::unique_ptr<modules::Module>>& list, const Options& options);

// Returns the process exit status. `adb` runs its commands through
// `run.runner`; the acquisition's key lies at `run.key`. With `run.signer`,
// SHA256SUMS and the encrypted archive are signed; the signer is stopped
// before the final prompt.
int RunAcquisition(RunContext& run, adb::ADB& adb, const Options& options);

}  // namespace kestrel::cli
