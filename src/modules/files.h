// The Files module's fixed parts, shared with its tests.
#pragma once

#include <string>
#include <vector>

#include "acquisition/acquisition.h"

namespace kestrel::modules {

// The shell command that tells whether the device's find knows -printf.
extern const std::string kFindProbe;

// The start folders of the listing, in order: fifteen fixed ones, then the
// acquisition's temporary and external storage folders where they differ
// from the usual ones.
std::vector<std::string> FileListingFolders(const acquisition::Acquisition& acq);

}  // namespace kestrel::modules
