#include "modules/transfer.h"

#include "platform/files.h"

namespace kestrel::modules {

Result<std::string> outputFolder(acquisition::Acquisition& acq, const std::string& name) {
  auto local = acq.store->LocalPath(name);
  if (!local) return std::unexpected(local.error());
  std::string folder = platform::CleanPath(*local);
  auto slash = folder.rfind('/');
  if (slash == std::string::npos) return std::string(".");
  return slash == 0 ? std::string("/") : folder.substr(0, slash);
}

Status checkDeviceReachable(acquisition::Acquisition& acq) {
  auto state = acq.Adb->GetState();
  if (!state) {
    std::string text = state.text.empty() ? "" : " (" + state.text + ")";
    return Wrapf(state.status.error(), "the device is not reachable: {}{}", state.status.error(),
                 text);
  }
  return {};
}

}  // namespace kestrel::modules
