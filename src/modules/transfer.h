// Long copies from the device into one output, with the terminal's progress
// line while they run.
#pragma once

#include <functional>
#include <string>

#include "acquisition/acquisition.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::modules {

// Streaming mode: opens the archive entry `entry`, lets `copy` write into it
// (counted on a progress line labelled `label`) and finishes the entry. The
// entry stays in the archive with what arrived when `copy` fails. `create_error`
// words the failure to open the entry ("failed to create zip entry for ...").
Status streamIntoEntry(acquisition::Acquisition& acq, const std::string& entry,
                       const std::string& label, const std::string& create_error,
                       const std::function<Status(Writer*)>& copy);

// The folder that holds output `name` of the folder store (where an adb child
// that writes `name` itself must run).
Result<std::string> outputFolder(acquisition::Acquisition& acq, const std::string& name);

// adb's backup and bugreport commands wait, without end, for a device that
// is gone; so the device is asked for its state first.
Status checkDeviceReachable(acquisition::Acquisition& acq);

}  // namespace kestrel::modules
