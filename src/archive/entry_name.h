// The rule set every archive entry name passes before it is stored, so that
// no extraction of the archive can write outside its target folder.
#pragma once

#include <string_view>

#include "util/error.h"

namespace kestrel::archive {

// Refuses, in this order: the empty name ("file name cannot be empty"); a
// backslash or NUL byte; a leading '/'; a first component whose second byte
// is ':' (a drive letter such as "C:"); any ".." component; a name that
// cleans to "." ("unsafe zip entry name: <quoted name>" for all of these).
// An accepted name is stored exactly as given.
Status validateZipEntryName(std::string_view name);

}  // namespace kestrel::archive
