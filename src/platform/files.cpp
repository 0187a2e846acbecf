/*
 * Wraps the system's calls for paths, descriptors and folders, and turns their failures into
 * Errors that word the operation and the path. File owns one descriptor: Open and CreateTemp hand
 * it out, moves pass it on, and Close or the destructor ends it. The whole-file helpers build on
 * File; WriteWholeFile adds a sync and RenameNoReplace so that the final name appears only over
 * complete data. Walk recurses through WalkEntry, which lists folders with ReadNames and lets the
 * visitor's answer stop it.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace kestrel::platform {

// Keeps a stack of path elements: ".." takes the last one off, unless nothing is left to take.
// "a/../../b" pushes a, pops it, keeps the second ".." and ends as "../b"; "/../b" drops the ".."
// at the root and gives "/b". Only the text is examined, so where an element is a symbolic link
// the result can name another place.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// A leading slash in `b` does not restart the path: "/a" and "/b" give "/a//b", cleaned to "/a/b".
// A ".." in `b` can climb out of `a`: "/a" and "../b" give "/b".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

Status WriteAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in for it.
      return std::unexpected(Error::FromErrno("write " + std::string(name), n < 0 ? errno : EIO));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    // Leaves one owner of the descriptor; otherwise both destructors would close it.
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);  // NOLINT
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  return File(fd, path);
}

Result<File> File::CreateTemp(const std::string& dir, std::string_view prefix, mode_t mode) {
  std::string path = dir.empty() ? std::string(prefix) : JoinPath(dir, prefix);
  path += "XXXXXX";
  // mkostemp replaces the six X in `path` itself, so the File and later errors carry the real
  // name.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  File f(fd, path);
  if (::fchmod(fd, mode) < 0) {
    // The error is taken before Close and Remove, whose own calls may change errno.
    Error err = Error::FromErrno("chmod " + path, errno);
    (void)f.Close();
    (void)Remove(path);
    return std::unexpected(err);
  }
  return f;
}

Status File::Write(std::string_view data) { return WriteAll(fd_, data, path_); }

Result<size_t> File::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("read " + path_, errno));
    return static_cast<size_t>(n);
  }
}

Result<size_t> File::ReadAt(char* buf, size_t size, uint64_t offset) const {
  for (;;) {
    ssize_t n = ::pread(fd_, buf, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("read " + path_, errno));
    return static_cast<size_t>(n);
  }
}

Status File::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) < 0) return std::unexpected(Error::FromErrno("chmod " + path_, errno));
  return {};
}

Status File::SetModTime(int64_t seconds, uint32_t nanoseconds) {
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  if (::futimens(fd_, times) < 0) {
    return std::unexpected(Error::FromErrno("utimes " + path_, errno));
  }
  return {};
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) < 0) return std::unexpected(Error::FromErrno("stat " + path_, errno));
  return st;
}

Status File::Sync() {
  if (::fsync(fd_) < 0) return std::unexpected(Error::FromErrno("sync " + path_, errno));
  return {};
}

Status File::DataSync() {
  if (::fdatasync(fd_) < 0) return std::unexpected(Error::FromErrno("sync " + path_, errno));
  return {};
}

void File::StartWriteback(uint64_t offset, uint64_t length) {
  (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

Status SyncFileSystem(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when `path` is a named pipe.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error::FromErrno("sync " + path, errno));
  int r = ::syncfs(fd);
  int e = errno;
  ::close(fd);
  if (r < 0) return std::unexpected(Error::FromErrno("sync " + path, e));
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so that a second Close, or the destructor after a failed one, does
  // nothing; the number may by then belong to another open file.
  fd_ = -1;
  if (::close(fd) < 0) return std::unexpected(Error::FromErrno("close " + path_, errno));
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return std::unexpected(f.error());
  if (auto s = f->Write(data); !s) return s;
  // Closed here and not left to the destructor, which drops the error of a close.
  return f->Close();
}

Result<std::string> ReadFile(const std::string& path) {
  auto f = File::Open(path, O_RDONLY);
  if (!f) return std::unexpected(f.error());
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return text;
    text.append(buf, *n);
  }
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0)
    return std::unexpected(Error::FromErrno("stat " + path, errno));
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) {
    return std::unexpected(Error::FromErrno("lstat " + path, errno));
  }
  return st;
}

namespace {

// Reads the names in a folder, without "." and "..", sorted; after a failed
// read `names` holds what was read before it.
Status ReadNames(const std::string& path, std::vector<std::string>& names) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(Error::FromErrno("open " + path, errno));
  // readdir returns null both at the end and on failure; only errno tells them apart, so it starts
  // at 0.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int read_errno = errno;
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  if (read_errno != 0) return std::unexpected(Error::FromErrno("readdir " + path, read_errno));
  return {};
}

}  // namespace

Status MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) < 0) {
    return std::unexpected(Error::FromErrno("mkdir " + path, errno));
  }
  return {};
}

Status Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) < 0) {
    return std::unexpected(Error::FromErrno("chmod " + path, errno));
  }
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) < 0) return std::unexpected(Error::FromErrno("remove " + path, errno));
  return {};
}

Status RemoveDir(const std::string& path) {
  if (::rmdir(path.c_str()) < 0) return std::unexpected(Error::FromErrno("remove " + path, errno));
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected(Error::FromErrno("remove " + path, ec.value()));
  return {};
}

Status WriteWholeFile(const std::string& path, std::string_view text, mode_t mode) {
  const std::string partial = path + ".partial";
  // O_EXCL makes a leftover ".partial" from an earlier failed call an error here, so it must be
  // removed before `path` can be written again.
  auto f = File::Open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (!f) return std::unexpected(f.error());
  Status s = f->Write(text);
  // The data is synced before the rename; in the other order a crash could leave the final name on
  // an incomplete file.
  if (s) s = f->Sync();
  if (s) s = f->Close();
  if (!s) return s;
  if (s = RenameNoReplace(partial, path); !s) return s;
  // The new name, too, reaches the disk before the call returns.
  const size_t slash = path.rfind('/');
  // The folder part of `path`: "a.txt" gives ".", "/a.txt" gives "/", "/x/a.txt" gives "/x".
  const std::string folder =
      slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  auto dir = File::Open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // From the rename on, an error no longer means that `path` is absent: the complete file already
  // has its name.
  if (!dir) return std::unexpected(dir.error());
  return dir->Sync();
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // No such rename here (an old kernel, some file systems). A hard link
    // refuses an existing name just the same.
    if (::link(from.c_str(), to.c_str()) == 0) {
      if (::unlink(from.c_str()) == 0) return {};
      err = errno;
    } else {
      // The link's error replaces that of the rename, so an occupied `to` is reported as EEXIST.
      err = errno;
    }
  }
  return std::unexpected(Error::FromErrno("rename " + from + " " + to, err));
}

namespace {

// Returns false when the visitor asked to stop.
bool WalkEntry(const std::string& path, const WalkFn& visit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) {
    Error err = Error::FromErrno("lstat " + path, errno);
    // `st` is still all zeros here, so the visitor must look at the error before the status. An
    // entry deleted since its folder was listed ends up here.
    return visit(path, st, &err);
  }
  if (!visit(path, st, nullptr)) return false;
  // lstat reports a link as a link, so one that points to a folder is not entered and cannot lead
  // the walk in a circle.
  if (!S_ISDIR(st.st_mode)) return true;

  // A folder that cannot be read is reported; what could be read is walked.
  std::vector<std::string> names;
  // A folder that fails to list is visited a second time, with the error; if the visitor returns
  // true, the names read before the failure are still walked.
  if (auto read = ReadNames(path, names); !read && !visit(path, st, &read.error())) return false;
  for (const auto& name : names) {
    if (!WalkEntry(JoinPath(path, name), visit)) return false;
  }
  return true;
}

}  // namespace

void Walk(const std::string& root, const WalkFn& visit) { WalkEntry(root, visit); }

Result<File> CreateTemp(std::string_view prefix) {
  const char* dir = std::getenv("TMPDIR");
  return File::CreateTemp(dir != nullptr && *dir != '\0' ? dir : "/tmp", prefix, 0600);
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) {
    return std::unexpected(Error::FromErrno("rename " + from + " " + to, errno));
  }
  return {};
}

Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::unexpected(Error::FromErrno("open " + path, errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  const char* dir = std::getenv("TMPDIR");
  // A TMPDIR of "/var/tmp/" and the prefix "k-" give "/var/tmp/k-XXXXXX", whose X mkdtemp then
  // replaces in place.
  std::string path = JoinPath(dir != nullptr && *dir != '\0' ? dir : "/tmp", prefix) + "XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    return std::unexpected(Error::FromErrno("mkdir " + path, errno));
  }
  return path;
}

}  // namespace kestrel::platform
