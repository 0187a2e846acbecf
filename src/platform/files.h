// Files and paths on the workstation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::platform {

// The shortest lexically equivalent path: no repeated or trailing slashes,
// no "." elements, "x/.." pairs resolved; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when both are empty).
std::string JoinPath(std::string_view a, std::string_view b);

// An open file descriptor, closed on destruction.
class File : public Writer {
 public:
  File() = default;
  explicit File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  ~File() override { (void)Close(); }

  // Opens with open(2) flags and a creation mode; errors read "open PATH: reason".
  static Result<File> Open(const std::string& path, int flags, mode_t mode = 0);

  Status Write(std::string_view data) override;
  Result<size_t> Read(char* buf, size_t size);
  Status Sync();
  Status Close();
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// A reader over an open file.
class FileReader : public Reader {
 public:
  explicit FileReader(File& file) : file_(file) {}
  Result<size_t> Read(char* buf, size_t size) override { return file_.Read(buf, size); }

 private:
  File& file_;
};

// Creates or truncates `path` with `mode` (before the creation mask) and writes `data`.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

// A new file in the system's folder for temporary files (TMPDIR, else /tmp)
// whose name begins with `prefix`, created exclusively with permission 0600;
// errors read "open PATH: reason".
Result<File> CreateTemp(std::string_view prefix);

// Visits every entry below `root` (the root itself first), each folder's
// entries in ascending byte order of their names, sub-folders at their place.
// `visit` gets the path (root joined with the names), the entry's own status
// (links are not followed) and an error when the entry or its folder could
// not be read; returning false stops the walk.
using WalkFn =
    std::function<bool(const std::string& path, const struct stat& st, const Error* err)>;
void Walk(const std::string& root, const WalkFn& visit);

}  // namespace kestrel::platform
