// Listings of device folders through the device's own `find`.
#pragma once

#include <string>
#include <vector>

#include "adb/adb.h"

namespace kestrel::adb {

// Every path below `folder` (the folder itself first), as `find` prints
// them; lines beginning with "find:" dropped. Never fails: a folder that
// cannot be listed gives little or nothing.
std::vector<std::string> ListFiles(ADB& adb, const std::string& folder, bool use_find);

}  // namespace kestrel::adb
