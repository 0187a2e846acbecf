// Profiles and the run's own copy of one.
//
// A profile is a folder laid out as the device's root file system (system/,
// vendor/, data/, storage/...). Built-in profiles are generated at build time
// into devsim-profiles/ beside the executable. A run copies its profile into a
// fresh temporary folder, applies the switches there, and the sandbox shows
// that copy as "/". Everything the run creates lies inside that folder.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace devsim {

// Names of the built-in profiles.
std::vector<std::string> ListProfiles();

class RunFolder {
 public:
  // Copies the profile and applies the switches. Throws std::runtime_error.
  explicit RunFolder(const Config& config);
  ~RunFolder();
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  // Removes the whole folder (idempotent).
  void Remove();

  const std::string& root() const { return root_; }
  // The shell's environment ("NAME=value").
  const std::vector<std::string>& environment() const { return environment_; }
  // Device property, read from the profile (for the CNXN banner).
  std::string Property(const std::string& key) const;

 private:
  void ApplySwitches(const Config& config);
  void ApplyOwners();

  std::string base_;  // the temporary folder
  std::string root_;  // base_/root, the device's "/"
  std::vector<std::string> environment_;
  bool keep_ = false;
};

}  // namespace devsim
