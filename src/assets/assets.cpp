#include "assets/assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "platform/executable.h"

namespace kestrel::assets {
namespace {

std::string JoinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// Paths this process created, so clean-up never removes a file that was
// there before the run.
std::mutex deployed_mu;
std::set<std::string>& Deployed() {
  static std::set<std::string> deployed;
  return deployed;
}

}  // namespace

Status DeployAssetsTo(const std::vector<Asset>& list, const std::string& dir) {
  for (const auto& asset : list) {
    std::string target = JoinPath(dir, asset.name);
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) continue;  // an unwritable folder is no failure
    {
      std::lock_guard lock(deployed_mu);
      Deployed().insert(target);
    }
    std::string_view data = asset.content;
    int write_errno = 0;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        break;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    // The creation mask may have narrowed the mode; the executable must run.
    ::fchmod(fd, 0755);
    ::close(fd);
    if (write_errno != 0) return std::unexpected(Error::FromErrno("write " + target, write_errno));
  }
  return {};
}

Status CleanAssetsIn(const std::vector<Asset>& list, const std::string& dir) {
  for (const auto& asset : list) {
    std::string target = JoinPath(dir, asset.name);
    {
      std::lock_guard lock(deployed_mu);
      if (Deployed().erase(target) == 0) continue;
    }
    if (::unlink(target.c_str()) < 0 && errno != ENOENT) {
      return std::unexpected(Error::FromErrno("remove " + target, errno));
    }
  }
  return {};
}

void KeepDeployed() {
  std::lock_guard lock(deployed_mu);
  Deployed().clear();
}

Status DeployAssets() { return DeployAssetsTo(getAssets(), GetExecutableDirectory()); }
Status CleanAssets() { return CleanAssetsIn(getAssets(), GetExecutableDirectory()); }

}  // namespace kestrel::assets
