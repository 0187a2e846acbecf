// Files compiled into the program. The asset list holds what is written
// beside the executable at start (the adb executable, when the build carries
// one); the collector set holds the on-device collector builds.
#pragma once

#include <optional>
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

// Writes every asset that is missing beside the executable, with permissions
// 0755. Each is written whole under a temporary name in the same folder,
// synced, then renamed into place, so its name never shows a partial file.
// An existing file is never overwritten (also one that appears while the
// asset is written); a folder that cannot be written is skipped silently.
// Fails when writing, syncing or renaming a new file fails; no temporary
// file is left behind.
Status DeployAssets();
// Removes the asset files that this process deployed (files that existed
// before the run are kept). Returns the first failure.
Status CleanAssets();

// Forgets which files this process deployed, so that CleanAssets leaves
// them in place: another run of the program still uses them.
void KeepDeployed();

// The same, for a given list and folder (for tests).
Status DeployAssetsTo(const std::vector<Asset>& list, const std::string& dir);
Status CleanAssetsIn(const std::vector<Asset>& list, const std::string& dir);

}  // namespace kestrel::assets
