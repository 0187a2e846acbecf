/*
 * Finds a runtime folder that other users cannot write to, and locks files with fcntl locks tied
 * to the open file description. A SharedLock starts unlocked from Open; TryAlone and Share then
 * convert the lock on the same descriptor, and Unlock, also run by the destructor and move
 * assignment, gives it up by closing.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace kestrel::platform {
namespace {

// Whether `path` is a folder (not a link) of this user that no one else may
// change.
Status CheckPrivateFolder(const std::string& path, bool allow_group_other_read) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::unexpected(Error::FromErrno("lstat " + path, errno));
  if (!S_ISDIR(st.st_mode)) return Failf("runtime folder {} is not a folder", path);
  if (st.st_uid != ::geteuid()) return Failf("runtime folder {} belongs to another user", path);
  // With reading allowed a folder of mode 0755 passes and 0775 fails on the group's write bit;
  // without it 0750 fails too and 0700 passes.
  mode_t forbidden = allow_group_other_read ? (S_IWGRP | S_IWOTH) : (S_IRWXG | S_IRWXO);
  if ((st.st_mode & forbidden) != 0) return Failf("runtime folder {} is open to other users", path);
  return {};
}

// Whole-file lock of `type` (F_RDLCK, F_WRLCK, F_UNLCK) on the open file
// description of `fd`.
int SetLock(int fd, short type, bool wait) {
  // Zeroed because open-file-description locks require l_pid to be 0; an l_len of 0 reaches to the
  // end of the file, however long it grows.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  for (;;) {
    int rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    if (rc == 0 || errno != EINTR) return rc;
  }
}

}  // namespace

Result<std::string> RuntimeFolder() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An XDG folder that fails the check is passed over without an error; the one under /tmp has no
  // such fallback.
  if (xdg != nullptr && xdg[0] == '/' && CheckPrivateFolder(xdg, true)) return std::string(xdg);
  std::string path = "/tmp/kestrel-" + std::to_string(::geteuid());
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error::FromErrno("mkdir " + path, errno));
  }
  // An existing name got past mkdir, so its type, owner and mode are checked before use.
  if (auto s = CheckPrivateFolder(path, false); !s) return std::unexpected(s.error());
  return path;
}

SharedLock& SharedLock::operator=(SharedLock&& other) noexcept {
  if (this != &other) {
    Unlock();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<SharedLock> SharedLock::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("open {}: not a regular file", path);
  }
  return SharedLock(fd);
}

Result<bool> SharedLock::TryAlone() {
  if (fd_ < 0) return Fail("lock is not open");
  if (SetLock(fd_, F_WRLCK, false) == 0) return true;
  // fcntl may report a conflicting lock with either code.
  if (errno == EAGAIN || errno == EACCES) return false;
  return std::unexpected(Error::FromErrno("lock", errno));
}

Status SharedLock::Share() {
  if (fd_ < 0) return Fail("lock is not open");
  if (SetLock(fd_, F_RDLCK, true) != 0) return std::unexpected(Error::FromErrno("lock", errno));
  return {};
}

void SharedLock::Unlock() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the only descriptor of the description releases its lock
  fd_ = -1;
}

}  // namespace kestrel::platform
