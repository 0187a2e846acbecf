// Files compiled into the program. The asset list holds what is written
// beside the executable at start (the adb executable, when the build carries
// one); the collector set holds the on-device collector builds.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kestrel::assets {

struct Asset {
  std::string_view name;
  std::string_view content;
};

// The files deployed beside the executable (empty when the build carries no adb).
const std::vector<Asset>& getAssets();

// A collector build by name ("collector_arm", "collector_arm64"), if compiled in.
std::optional<std::string_view> CollectorFile(std::string_view name);

// The asset files that one run wrote, so that its clean-up removes only
// those: files that existed before the run are kept. The run's adb handle
// holds its deployment. One thread at a time.
class Deployment {
 public:
  // Writes every asset that is missing beside the executable, with
  // permissions 0755. Each is written whole under a temporary name in the
  // same folder, synced, then renamed into place, so its name never shows a
  // partial file. An existing file is never overwritten (also one that
  // appears while the asset is written); a folder that cannot be written is
  // skipped silently. Fails when writing, syncing or renaming a new file
  // fails; no temporary file is left behind.
  Status Deploy();
  // Removes the asset files that this deployment wrote. Returns the first
  // failure.
  Status Clean();
  // Forgets which files this deployment wrote, so that Clean leaves them in
  // place: another run of the program still uses them.
  void Keep() { written_.clear(); }

  // The same, for a given list and folder (for tests).
  Status DeployTo(const std::vector<Asset>& list, const std::string& dir);
  Status CleanIn(const std::vector<Asset>& list, const std::string& dir);

 private:
  std::set<std::string> written_;
};

}  // namespace kestrel::assets
