#include "assets/assets.h"

#include "platform/executable.h"
#include "platform/files.h"

namespace kestrel::assets {
namespace {

// Fills the new temporary file `tmp` with `content`, puts it on the disk and
// gives it the name `target`, which must not exist. The temporary name is
// gone afterwards, whatever happens: a crash or a failure never leaves a
// truncated executable under the target's name.
Status Install(platform::File tmp, std::string_view content, const std::string& target) {
  const std::string tmp_path = tmp.path();
  // Worded with the target: the temporary name means nothing to the reader.
  Status s = platform::WriteAll(tmp.fd(), content, target);
  if (s) s = tmp.Sync();
  if (auto closed = tmp.Close(); s && !closed) s = closed;
  if (s) s = platform::RenameNoReplace(tmp_path, target);
  if (!s) (void)platform::Remove(tmp_path);
  return s;
}

}  // namespace

Status Deployment::DeployTo(const std::vector<Asset>& list, const std::string& dir) {
  for (const auto& asset : list) {
    std::string target = platform::JoinPath(dir, asset.name);
    if (auto st = platform::Lstat(target); st || !st.error().IsNotFound()) continue;
    // Created exclusively beside the target, so that the final rename stays
    // within one folder.
    auto tmp = platform::File::CreateTemp(dir, "." + std::string(asset.name) + ".tmp-", 0755);
    if (!tmp) continue;  // an unwritable folder is no failure
    if (auto s = Install(std::move(*tmp), asset.content, target); !s) {
      // A file that appeared in the meantime is kept, like one that was there.
      if (s.error().code() == std::errc::file_exists) continue;
      return s;
    }
    written_.insert(target);
  }
  return {};
}

Status Deployment::CleanIn(const std::vector<Asset>& list, const std::string& dir) {
  for (const auto& asset : list) {
    std::string target = platform::JoinPath(dir, asset.name);
    if (written_.erase(target) == 0) continue;
    if (auto s = platform::Remove(target); !s && !s.error().IsNotFound()) return s;
  }
  return {};
}

Status Deployment::Deploy() { return DeployTo(getAssets(), GetExecutableDirectory()); }
Status Deployment::Clean() { return CleanIn(getAssets(), GetExecutableDirectory()); }

}  // namespace kestrel::assets
