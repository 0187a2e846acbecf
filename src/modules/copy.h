// Helpers of the modules that copy files of the phone into the acquisition
// (logs, the temporary folder, Intrusion Logging). Their paths come from the
// phone's own listings, which a hostile phone controls: every output name is
// checked to stay below the module's folder before anything is written, and
// bytes that no output name may hold are written percent-encoded.
//
// Every listed file ends in one of three ways: copied whole; copied in part
// (what arrived is kept and the failure is said); or not copied at all, with
// no output left behind and the reason noted in the acquisition.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/acquisition.h"
#include "adb/adb.h"

namespace kestrel::modules {

// True when one line of `text` holds `pattern`, both compared in lower case;
// a pattern holding a line feed never matches.
bool ContainsNoCase(std::string_view text, std::string_view pattern);

// `relative` with every byte that an output name may not hold (controls,
// DEL, the backslash) written as %XX, and "%" itself as %25, so the device
// name can always be read back from the local one.
std::string SafeName(std::string_view relative);

// The output name `folder` + "/" + SafeName(`relative`), cleaned (repeated
// slashes and dot segments resolved); nothing when the result does not lie
// below `folder`.
std::optional<std::string> NameBelow(std::string_view folder, std::string_view relative);

// `path` as it stands when it holds no control bytes, otherwise quoted with
// escapes, so that a log line is one line and names the real file.
std::string Printable(std::string_view path);

// Creates output folder `name` and every missing parent.
Status MakeFolders(acquisition::Store& store, const std::string& name);

// What lies below (and including) a device folder. Names are read
// NUL-separated where the device's find allows it, so a name holding a line
// feed is read whole; otherwise line by line.
struct DeviceListing {
  std::vector<std::string> paths;  // the folder first, then files and folders
  std::set<std::string> folders;   // the folders among them
  Status status;                   // a listing cut short: what arrived is kept
};
DeviceListing ListForCopy(adb::ADB& adb, const std::string& folder);

// The outcome of one copy.
struct CopyResult {
  Status status;              // the failure, its text carrying the reason
  bool stored = false;        // an output holds what arrived (all of it on success)
  bool store_failed = false;  // the failure is the output's (creation or write)
  uint64_t bytes = 0;
  explicit operator bool() const { return status.has_value(); }
};

// Copies device file `device_path` into output `name`, in either store,
// through the completeness-checked stream (`exec-out cat`). The output (and
// its folders) is made with the first byte, or at the end of a successful
// copy of an empty file: a copy that fails before any data leaves nothing.
// When the device's cat failed, the device is asked why (no such file,
// permission denied, a folder) and that is the failure's text.
CopyResult CopyDeviceFile(acquisition::Acquisition& acq, const std::string& device_path,
                          const std::string& name);

// The reason noted for a copy that failed: its failure, and for an output
// that holds part of the file, how much of it was kept.
std::string NotCopiedReason(const CopyResult& copied);

// Why the shell user cannot read `path`, as the device's tools say it; empty
// when the device sees no reason.
std::string WhyUnreadable(adb::ADB& adb, const std::string& path);

}  // namespace kestrel::modules
