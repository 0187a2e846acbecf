// Helpers of the modules whose adb child writes its output file itself
// (backup and bug report in the folder store).
#pragma once

#include <string>

#include "acquisition/acquisition.h"
#include "util/error.h"

namespace kestrel::modules {

// The folder that holds output `name` of the folder store (where an adb child
// that writes `name` itself must run).
Result<std::string> outputFolder(acquisition::Acquisition& acq, const std::string& name);

// adb's backup and bugreport commands wait, without end, for a device that
// is gone; so the device is asked for its state first.
Status checkDeviceReachable(acquisition::Acquisition& acq);

}  // namespace kestrel::modules
