// Helpers of the modules that run long device commands (the bug report).
#pragma once

#include <string>

#include "acquisition/acquisition.h"
#include "util/error.h"

namespace kestrel::modules {

// The device's state, asked before a long command, so that a device that is
// gone is said plainly ("the device is not reachable: ...").
Status checkDeviceReachable(acquisition::Acquisition& acq);

}  // namespace kestrel::modules
