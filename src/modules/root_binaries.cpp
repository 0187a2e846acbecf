#include <charconv>

#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

// The exit status of a device command that ran to its end and failed;
// nothing for any other failure.
std::optional<int> ExitStatus(const Error& e) {
  constexpr std::string_view kPrefix = "exit status ";
  std::string_view m = e.message();
  if (!m.starts_with(kPrefix)) return std::nullopt;
  m.remove_prefix(kPrefix.size());
  int v = 0;
  auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), v);
  // The status may be followed by adb's own words (": ...").
  if (ec != std::errc() || (end != m.data() + m.size() && *end != ':')) return std::nullopt;
  return v;
}

// Asks the device's `which` where well-known rooting tools would be found.
// `which` says "not here" with status 1; any other failure (no `which` at
// all, status 127, or a probe that did not run to its end) means the device
// was not asked, and an empty list would read as "no traces of rooting".
// `which -a` prints one path per folder of the search path that holds the
// name; a real search path has a dozen folders or so, so more than this is
// no answer of `which`.
constexpr size_t kMostParsed = size_t{64} << 10;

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
      auto out = acq.Adb->Shell({"which -a ", name}, kMostParsed);
      if (!out) {
        const Error& e = out.status.error();
        auto status = ExitStatus(e);
        if (status == 1) continue;  // not on the search path
        if (status == 127) {
          return Wrapf(e, "failed to probe for {}: the device has no `which` ({})", name, e);
        }
        return Wrap(e, "failed to probe for {}", name);
      }
      if (out.text.empty() || out.text.find("which: not found") != std::string::npos) continue;
      log::Debugf("Found root binary: {}", out.text);
      found.push_back(out.text);
    }
    return saveDataToAcquisition(acq, "root_binaries.json", StringList(found));
  }
};

}  // namespace

std::unique_ptr<Module> NewRootBinaries() { return std::make_unique<RootBinaries>(); }

}  // namespace kestrel::modules
