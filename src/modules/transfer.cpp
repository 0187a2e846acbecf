#include "modules/transfer.h"

#include "console/progress.h"
#include "platform/files.h"

namespace kestrel::modules {

Status streamIntoEntry(acquisition::Acquisition& acq, const std::string& entry,
                       const std::string& label, const std::string& create_error,
                       const std::function<Status(Writer*)>& copy) {
  auto sink = acq.store->Create(entry);
  if (!sink) return Wrapf(sink.error(), "{}: {}", create_error, sink.error());
  console::Progress progress(label);
  console::ProgressWriter counted(sink->get(), progress);
  Status s = copy(&counted);
  progress.Finish();
  // The entry is finished either way: what arrived is evidence.
  Status closed = (*sink)->Close();
  if (!s) return s;
  return closed;
}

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
