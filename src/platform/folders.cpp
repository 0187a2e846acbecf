/*
 * Creates, lists and removes folders, and reads the status of entries, with errors built from
 * errno. RemoveAll works depth first: it lists a folder through ListFolder, calls itself for each
 * name and removes the folder once it is empty.
 */
#include "platform/folders.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/files.h"

namespace kestrel::platform {

Result<struct stat> LinkStatus(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0)
    return std::unexpected(Error::FromErrno("lstat " + path, errno));
  return st;
}

Result<struct stat> FollowStatus(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0)
    return std::unexpected(Error::FromErrno("stat " + path, errno));
  return st;
}

Status MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  struct stat st {};
  // stat follows links, so a link to a folder also counts as an existing folder; a file of that
  // name keeps the EEXIST error.
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(Error::FromErrno("mkdir " + path, err));
}

Result<std::vector<std::string>> ListFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::unexpected(Error::FromErrno("open " + path, errno));
  std::vector<std::string> names;
  // Tells a failed readdir from the end of the folder, as both return null.
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) return std::unexpected(Error::FromErrno("readdir " + path, read_errno));
  std::sort(names.begin(), names.end());
  return names;
}

Status RemoveAll(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::FromErrno("lstat " + path, errno));
  }
  // The status is lstat's, so a link to a folder goes to unlink below and its target stays.
  if (S_ISDIR(st.st_mode)) {
    auto names = ListFolder(path);
    if (!names) return std::unexpected(names.error());
    for (const auto& name : *names) {
      if (auto s = RemoveAll(JoinPath(path, name)); !s) return s;
    }
    if (::rmdir(path.c_str()) < 0)
      return std::unexpected(Error::FromErrno("remove " + path, errno));
    return {};
  }
  // An entry that vanished since the lstat is as good as removed.
  if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
    return std::unexpected(Error::FromErrno("remove " + path, errno));
  }
  return {};
}

}  // namespace kestrel::platform
