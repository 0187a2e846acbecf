#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace kestrel::platform {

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

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<File> File::Open(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);  // NOLINT
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  return File(fd, path);
}

Status File::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("write " + path_, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> File::Read(char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::FromErrno("read " + path_, errno));
    return static_cast<size_t>(n);
  }
}

Status File::Sync() {
  if (::fsync(fd_) < 0) return std::unexpected(Error::FromErrno("sync " + path_, errno));
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) < 0) return std::unexpected(Error::FromErrno("close " + path_, errno));
  return {};
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return std::unexpected(f.error());
  if (auto s = f->Write(data); !s) return s;
  return f->Close();
}

namespace {

// Returns false when the visitor asked to stop.
bool WalkEntry(const std::string& path, const WalkFn& visit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) {
    Error err = Error::FromErrno("lstat " + path, errno);
    return visit(path, st, &err);
  }
  if (!visit(path, st, nullptr)) return false;
  if (!S_ISDIR(st.st_mode)) return true;

  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    Error err = Error::FromErrno("open " + path, errno);
    return visit(path, st, &err);
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int read_errno = errno;
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  if (read_errno != 0) {
    Error err = Error::FromErrno("readdir " + path, read_errno);
    if (!visit(path, st, &err)) return false;
  }
  for (const auto& name : names) {
    if (!WalkEntry(JoinPath(path, name), visit)) return false;
  }
  return true;
}

}  // namespace

void Walk(const std::string& root, const WalkFn& visit) { WalkEntry(root, visit); }

Result<File> CreateTemp(std::string_view prefix) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = JoinPath(dir != nullptr && *dir != '\0' ? dir : "/tmp", prefix) + "XXXXXX";
  int fd = ::mkostemp(path.data(), O_CLOEXEC);  // NOLINT
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  return File(fd, path);
}

}  // namespace kestrel::platform
