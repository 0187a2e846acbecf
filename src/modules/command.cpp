// Modules that run one fixed command in the device's shell and keep its
// output as text: system properties, the diagnostic dump, the service list,
// the SELinux mode and the shell environment. The output goes into the store
// as it arrives, whatever its size.
#include "adb/adb.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"

namespace kestrel::modules {
namespace {

struct CommandSpec {
  const char* name;
  const char* message;
  const char* command;  // one shell argument
  const char* file;
  // The most output kept; past it the command is stopped and the module is
  // incomplete. 0: no bound beyond the disk (the bulk outputs).
  size_t bound = 0;
};

class CommandModule : public Module {
 public:
  explicit CommandModule(CommandSpec spec) : spec_(spec) {}
  std::string Name() const override { return spec_.name; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info(spec_.message);
    // Into the store as it arrives: a dump of any size is never held whole.
    DeviceOutput out(acq, spec_.file);
    adb::BoundedWriter bounded(&out, spec_.bound);
    Writer* to = spec_.bound > 0 ? static_cast<Writer*>(&bounded) : &out;
    Status s = acq.Adb->ShellTo({spec_.command}, to);
    if (!out.Refused()) return out.Refused();
    if (bounded.over()) {
      // An answer that never ends: what came up to the bound is kept.
      Error over = bounded.OverError(spec_.command);
      out.Keep(over);
      return std::unexpected(over);
    }
    if (!s) {
      out.Keep(s.error());
      return Wrap(s.error(), "failed to run `adb shell {}`", spec_.command);
    }
    return out.Save();
  }

 private:
  CommandSpec spec_;
};

}  // namespace

std::unique_ptr<Module> NewGetProp() {
  return std::make_unique<CommandModule>(
      CommandSpec{"getprop", "Collecting device properties...", "getprop", "getprop.txt"});
}

std::unique_ptr<Module> NewDumpsys() {
  return std::make_unique<CommandModule>(
      CommandSpec{"dumpsys", "Collecting device diagnostic information. This might take a while...",
                  "dumpsys", "dumpsys.txt"});
}

std::unique_ptr<Module> NewServices() {
  return std::make_unique<CommandModule>(
      CommandSpec{"services", "Collecting list of services...", "service list", "services.txt"});
}

std::unique_ptr<Module> NewSELinux() {
  return std::make_unique<CommandModule>(
      CommandSpec{"selinux", "Collecting SELinux status...", "getenforce", "selinux.txt",
                  adb::kFixedAnswerLimit});
}

std::unique_ptr<Module> NewEnvironment() {
  return std::make_unique<CommandModule>(
      CommandSpec{"environment", "Collecting environment...", "env", "env.txt",
                  adb::kEnvironmentLimit});
}

}  // namespace kestrel::modules
