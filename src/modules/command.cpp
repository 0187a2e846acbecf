// Modules that run one fixed command in the device's shell and keep its
// output as text: system properties, the diagnostic dump, the service list,
// the SELinux mode and the shell environment.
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
};

class CommandModule : public Module {
 public:
  explicit CommandModule(CommandSpec spec) : spec_(spec) {}
  std::string Name() const override { return spec_.name; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info(spec_.message);
    auto out = acq.Adb->Shell({spec_.command});
    if (!out) {
      keepIncomplete(acq, spec_.file, out.status.error(), out.text);
      return Wrapf(out.status.error(), "failed to run `adb shell {}`: {}", spec_.command,
                   out.status.error());
    }
    return saveStringToAcquisition(acq, spec_.file, out.text);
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
      CommandSpec{"selinux", "Collecting SELinux status...", "getenforce", "selinux.txt"});
}

std::unique_ptr<Module> NewEnvironment() {
  return std::make_unique<CommandModule>(
      CommandSpec{"environment", "Collecting environment...", "env", "env.txt"});
}

}  // namespace kestrel::modules
