// Locks that runs of this program hold together on a shared resource (the
// adb server of one port): many runs hold a lock shared; one run takes it
// alone only while no other run holds it. The lock is an open-file-
// description lock on a file in a per-user runtime folder, so it is held per
// open file (two opens in one process exclude each other too), is changed
// between shared and alone without a gap, and is released when its holder
// ends, however it ends.
#pragma once

#include <string>

#include "util/error.h"

namespace kestrel::platform {

// The folder for this user's runtime files: $XDG_RUNTIME_DIR when it is an
// absolute path to a folder of this user's (not a link); otherwise
// /tmp/kestrel-<uid>, created with 0700 when missing. A folder that is a
// link, belongs to another user or is open to others is refused.
Result<std::string> RuntimeFolder();

class SharedLock {
 public:
  SharedLock() = default;
  SharedLock(SharedLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  SharedLock& operator=(SharedLock&& other) noexcept;
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  ~SharedLock() { Unlock(); }

  // Opens the lock file at `path` (created 0600; a link is never followed)
  // without taking the lock. Errors read "open PATH: reason".
  static Result<SharedLock> Open(const std::string& path);

  // Takes the lock alone when no other holder has it; returns false at once
  // (keeping what this holder had) when another holds it.
  Result<bool> TryAlone();
  // Holds the lock shared, waiting while another holder has it alone.
  Status Share();
  // Releases the lock and closes the file.
  void Unlock();

 private:
  explicit SharedLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kestrel::platform
