// The listing of a device folder whose files are to be copied: its paths,
// which of them are folders and links (with their targets), and the
// modification times of its files, read in as few device commands as the
// device's find allows. A listing cut short keeps what arrived and says so.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "acquisition/acquisition.h"
#include "adb/adb.h"

namespace kestrel::modules {

// What lies below (and including) a device folder, in one device command
// where the device's find prints records (-printf): each path with its kind
// and modification time, NUL-separated, so a name holding a line feed is read
// whole. Otherwise the names alone, NUL-separated where find knows -print0
// (else line by line), and the folders from a second listing; the device's
// find is asked about -printf once per run.
struct DeviceListing {
  std::vector<std::string> paths;  // the folder first, then files and folders
  std::set<std::string> folders;   // the folders among them
  // The modification times of the regular files, where the listing gave
  // one that parses (ParseDeviceTime).
  std::map<std::string, acquisition::ModTime> times;
  // The symbolic links among them, with their targets as the device gives
  // them: a link is recorded, never read through.
  std::map<std::string, std::string> links;
  Status status;  // a listing cut short: what arrived is kept

  // The time of `path`, if the listing gave one.
  std::optional<acquisition::ModTime> TimeOf(const std::string& path) const;
  // True when no listed path lies below folder `path`: only then is the
  // folder made as it stands (a folder with files is made by their copies,
  // so that copies that all failed leave no empty folder behind). False
  // for a listing cut short.
  bool EmptyFolder(const std::string& path) const;
};
DeviceListing ListForCopy(adb::ADB& adb, const std::string& folder);

// A modification time as the device's find prints it (%T@): decimal seconds
// since 1970, optionally a point and a fraction, nothing else; at most year
// 9999. Nothing when `text` is anything else: the text comes from the phone.
std::optional<acquisition::ModTime> ParseDeviceTime(std::string_view text);

}  // namespace kestrel::modules
