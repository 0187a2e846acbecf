#include "cli/run.h"

#include "log/logger.h"

namespace kestrel::cli {

void ListModules() { log::Info("List of modules:"); }

int RunAcquisition(adb::ADB& /*adb*/, const Options& /*options*/) {
  log::Info("Device ready.");
  return 0;
}

}  // namespace kestrel::cli
