// Helpers of the modules that copy files of the phone into the acquisition
// (logs, the temporary folder, Intrusion Logging). Their paths come from the
// phone's own listings, which a hostile phone controls: every output name is
// checked to stay below the module's folder before anything is written.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "acquisition/acquisition.h"
#include "adb/adb.h"

namespace kestrel::modules {

// True when one line of `text` holds `pattern`, both compared in lower case;
// a pattern holding a line feed never matches.
bool ContainsNoCase(std::string_view text, std::string_view pattern);

// The output name `folder` + "/" + `relative`, cleaned (repeated slashes and
// dot segments resolved); nothing when the result does not lie below
// `folder`, or holds a line feed or a NUL.
std::optional<std::string> NameBelow(std::string_view folder, std::string_view relative);

// Creates output folder `name` and every missing parent.
Status MakeFolders(acquisition::Store& store, const std::string& name);

// The folders below (and including) device folder `folder`, as `find`
// prints them. A listing names folders and files alike; a folder cannot be
// streamed into an archive entry, and its files are listed one by one.
std::set<std::string> DeviceFolders(adb::ADB& adb, const std::string& folder);

// True when the device says the shell user may not read `path`.
bool Unreadable(adb::ADB& adb, const std::string& path);

}  // namespace kestrel::modules
