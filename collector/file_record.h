// One listed file: its metadata, SELinux context and, on request, the
// digests and MIME type of its content, as one JSON line.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest.h"

namespace kestrel::collector {

// An entry the walk found: its path as reached, its own metadata (links not
// followed) and whether its content is to be hashed.
struct FileJob {
  std::string path;
  struct stat st;
  bool hash = false;
};

// Content of a file read in one pass: the four digests and the MIME type.
struct ContentInfo {
  Digests digests;
  std::string mime_type;
};

// True for paths whose content is never read: the kernel's /proc and /sys
// (files there can block or produce output without end) and /system (the
// read-only system image, verified by the device itself).
bool IsHashExcluded(std::string_view path);

// Reads the regular file at `path` to its end in chunks of `scratch`'s size
// and returns its digests and MIME type, or nothing when it cannot be opened
// or read, when it is not a regular file (a link, pipe, device or socket is
// never opened), or when it is no longer the file `expected` describes (same
// device and inode): the digests must belong to the metadata printed beside
// them. A file whose size or modification time changes while it is read
// is read once more, and gives nothing when it changes again. The access
// time is left alone where the kernel allows it.
std::optional<ContentInfo> ReadContent(const std::string& path, const struct stat& expected,
                                       std::vector<char>& scratch);

// The "security.selinux" attribute of `path` (links followed) without its
// trailing NUL, or "" when it cannot be read.
std::string SelinuxContext(const std::string& path);

// The JSON object of one file, keys in the record's order, and a line feed.
// Content is read only for regular files outside the excluded prefixes.
std::string FileRecordLine(const FileJob& job, std::vector<char>& scratch);

}  // namespace kestrel::collector
