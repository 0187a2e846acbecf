// Files and paths on the workstation.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::platform {

// The shortest lexically equivalent path: no repeated or trailing slashes,
// no "." elements, "x/.." pairs resolved; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when both are empty).
std::string JoinPath(std::string_view a, std::string_view b);

// Writes every byte of `data` to `fd`, retrying short writes and interrupted
// calls. `name` only words the error ("write NAME: reason"); a write that
// takes nothing counts as an input/output error.
Status WriteAll(int fd, std::string_view data, std::string_view name);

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
  // Creates a new file for reading and writing in `dir` (the working folder
  // when empty), named `prefix` followed by six random characters, with
  // exactly `mode` (the creation mask does not apply). Never opens a file
  // that existed before.
  static Result<File> CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode);

  Status Write(std::string_view data) override;
  Result<size_t> Read(char* buf, size_t size);
  // Reads up to `size` bytes at `offset` without moving the file position;
  // 0 means the end of the file.
  Result<size_t> ReadAt(char* buf, size_t size, uint64_t offset) const;
  Result<struct stat> Stat() const;
  // Errors read "chmod PATH: reason".
  Status Chmod(mode_t mode);
  // Sets the modification time (the access time is left); errors read
  // "utimes PATH: reason".
  Status SetModTime(int64_t seconds, uint32_t nanoseconds);
  Status Sync();
  // Writes the file's data (not every change of its status) to the disk.
  Status DataSync();
  // Asks the kernel to start writing `length` bytes of the file's data from
  // `offset` (0: to the end) to the disk now, without waiting for them; a
  // later flush then has less left to wait for. Only a hint: nothing is said
  // when the file system does not take it.
  void StartWriteback(uint64_t offset, uint64_t length);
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
// The whole content of a file.
Result<std::string> ReadFile(const std::string& path);

// The status of `path`, following links ("stat PATH: reason") or not
// ("lstat PATH: reason"). Error::IsNotFound() tells a missing path.
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// Creates one folder (not its parents) with `mode` before the creation mask.
// Errors read "mkdir PATH: reason".
Status MakeDir(const std::string& path, mode_t mode);
// Errors read "chmod PATH: reason".
Status Chmod(const std::string& path, mode_t mode);
// Removes a file, not a folder ("remove PATH: reason").
Status Remove(const std::string& path);
// Removes an empty folder ("remove PATH: reason"); the error keeps the
// system code, so a folder that is not empty can be told apart.
Status RemoveDir(const std::string& path);
// Removes `path` with everything below it; a missing path is no error.
// Errors read "remove PATH: reason".
Status RemoveAll(const std::string& path);
// Gives the file `from` the name `to` in one step, replacing a file of that
// name ("rename FROM TO: reason").
Status Rename(const std::string& from, const std::string& to);
// Gives the file `from` the name `to` in one step, failing with "file exists"
// when `to` exists: an existing file is never replaced. Where the file system
// cannot rename that way, the file is linked under `to` and `from` removed
// (when only that removal fails, the file has both names and the error is
// returned). Errors read "rename FROM TO: reason".
Status RenameNoReplace(const std::string& from, const std::string& to);

// Writes `text` as the new file `path` (`mode` before the creation mask),
// whole or not at all under that name: the bytes go into "<path>.partial",
// created exclusively, are synced, and only then does the file take its
// name, which must be free (an existing file is never replaced); the folder
// is synced with its new name. After a
// failed write what reached the disk stays under "<path>.partial".
Status WriteWholeFile(const std::string& path, std::string_view text, mode_t mode);

// Writes whatever the file system holding `path` has not yet written to its
// disk: every file and folder of it, in one flush ("sync PATH: reason").
Status SyncFileSystem(const std::string& path);

// A new file in the system's folder for temporary files (TMPDIR, else /tmp)
// whose name begins with `prefix`, created exclusively with permission 0600;
// errors read "open PATH: reason".
Result<File> CreateTemp(std::string_view prefix);

// A new folder in the system's folder for temporary files (TMPDIR, else
// /tmp) whose name begins with `prefix`, with permission 0700; errors read
// "mkdir PATH: reason".
Result<std::string> MakeTempDir(std::string_view prefix);

// The names of the entries of folder `path` (not "." and ".."), in no
// particular order; errors read "open PATH: reason".
Result<std::vector<std::string>> ListDir(const std::string& path);

// Visits every entry below `root` (the root itself first), each folder's
// entries in ascending byte order of their names, sub-folders at their place.
// `visit` gets the path (root joined with the names), the entry's own status
// (links are not followed) and an error when the entry or its folder could
// not be read; returning false stops the walk.
using WalkFn =
    std::function<bool(const std::string& path, const struct stat& st, const Error* err)>;
void Walk(const std::string& root, const WalkFn& visit);

}  // namespace kestrel::platform
