// The acquisition run: create the acquisition, run the modules in registry
// order, finish (hash list, record, secure storage, completion) and wait for
// the operator.
#pragma once

#include "adb/adb.h"
#include "cli/options.h"

namespace kestrel::cli {

// Logs "List of modules:" and one "- NAME" line per module, in order.
void ListModules();

// Returns the process exit status.
int RunAcquisition(adb::ADB& adb, const Options& options);

}  // namespace kestrel::cli
