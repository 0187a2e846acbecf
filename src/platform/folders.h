// Folders on the workstation: status, creation, listing and removal.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "util/error.h"

namespace kestrel::platform {

// The status of `path` itself (a link is not followed); errors read
// "lstat PATH: reason" and keep the system code (IsNotFound()).
Result<struct stat> LinkStatus(const std::string& path);
// The status of what `path` names (links followed); "stat PATH: reason".
Result<struct stat> FollowStatus(const std::string& path);

// Creates one folder with `mode` (before the creation mask); an existing
// folder is fine. Errors read "mkdir PATH: reason".
Status MakeDir(const std::string& path, mode_t mode);

// The names in a folder, in ascending byte order, without "." and "..".
Result<std::vector<std::string>> ListFolder(const std::string& path);

// Removes `path` and, for a folder, everything below it; links are removed,
// never followed. A missing path is fine.
Status RemoveAll(const std::string& path);

}  // namespace kestrel::platform
