// One file of the phone copied alone into the acquisition, through the
// completeness-checked stream of the device's cat: its output is made with
// the first byte (a copy that fails before any data leaves nothing), and a
// failure of the device's cat is said in the device's own words.
#pragma once

#include <optional>
#include <string>

#include "acquisition/acquisition.h"
#include "adb/adb.h"
#include "modules/copy_outcome.h"

namespace kestrel::modules {

// Copies device file `device_path` into output `name`, in either store,
// through the completeness-checked stream (`exec-out cat`). The output (and
// its folders) is made with the first byte, or at the end of a successful
// copy of an empty file: a copy that fails before any data leaves nothing.
// The output keeps `modified` as its time when given. When the device's cat
// failed, the device is asked why (no such file, permission denied, a
// folder) and that is the failure's text.
CopyResult CopyDeviceFile(acquisition::Acquisition& acq, const std::string& device_path,
                          const std::string& name,
                          const std::optional<acquisition::ModTime>& modified = std::nullopt);

// Why the shell user cannot read `path`, as the device's tools say it; empty
// when the device sees no reason.
std::string WhyUnreadable(adb::ADB& adb, const std::string& path);

}  // namespace kestrel::modules
