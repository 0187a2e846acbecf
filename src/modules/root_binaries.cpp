#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

// Asks the device's `which` where well-known rooting tools would be found.
class RootBinaries : public Module {
 public:
  std::string Name() const override { return "root_binaries"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    static constexpr const char* kNames[] = {
        "su",          "busybox", "supersu",    "Superuser.apk", "KingoUser.apk",
        "SuperSu.apk", "magisk",  "magiskhide", "magiskinit",    "magiskpolicy"};
    log::Info("Checking for traces of rooting");
    std::vector<std::string> found;
    for (const char* name : kNames) {
      auto out = acq.Adb->Shell({"which -a ", name});
      if (!out && adb::IsIncomplete(out.status.error())) {
        // An unanswered probe is no finding: an empty list would read as
        // "no traces of rooting".
        return Wrapf(out.status.error(), "failed to probe for {}: {}", name, out.status.error());
      }
      if (!out || out.text.empty() || out.text.find("which: not found") != std::string::npos) {
        continue;
      }
      log::Debugf("Found root binary: {}", out.text);
      found.push_back(out.text);
    }
    return saveDataToAcquisition(acq, "root_binaries.json", StringList(found));
  }
};

}  // namespace

std::unique_ptr<Module> NewRootBinaries() { return std::make_unique<RootBinaries>(); }

}  // namespace kestrel::modules
