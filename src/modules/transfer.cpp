/*
 * Asks adb for the device's state and turns a failed query into an error carrying any text that
 * came back.
 */
#include "modules/transfer.h"

namespace kestrel::modules {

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
