// A module collects one kind of evidence. The run visits the modules of
// List() in their fixed order: InitStorage with the acquisition folder, then
// Run. A module owns nothing beyond its own record.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "acquisition/acquisition.h"
#include "util/error.h"

namespace kestrel::modules {

class Module {
 public:
  virtual ~Module() = default;
  // Remembers the acquisition folder (and the paths of the module's own
  // subfolders in it); nothing is created here: Run makes its folders through
  // the store.
  virtual Status InitStorage(const std::string& folder) {
    StoragePath = folder;
    return {};
  }
  virtual std::string Name() const = 0;
  virtual Status Run(acquisition::Acquisition& acq, bool fast) = 0;

  std::string StoragePath;
};

// Fresh records of every module, in the order they run.
std::vector<std::unique_ptr<Module>> List();

}  // namespace kestrel::modules
