#include "cli/start.h"

#include "log/logger.h"
#include "util/strings.h"

namespace kestrel::cli {

std::string Connect(adb::ADB& adb, const std::string& address, const std::string& serial) {
  log::Infof("Attempting to connect to {} over network...", address);
  auto out = adb.Exec({"connect", address});
  if (!out) {
    log::Errorf("Failed to connect to {}: {}", address, out.status.error());
    return serial;
  }
  log::Infof("ADB connect output: {}", TrimSpace(out.text));
  return serial.empty() ? address : serial;
}

void WaitForDevice(adb::ADB& adb, const std::string& serial,
                   const std::function<void()>& sleep) {
  for (;;) {
    auto selected = adb.SetSerial(serial);
    if (!selected) {
      log::Errorf("Error trying to connect over ADB: {}", selected.error());
      sleep();
      continue;
    }
    auto state = adb.GetState();
    if (state) return;
    log::Debug(state.status.error());
    log::Error(
        "Unable to get device state. Please make sure it is connected and authorized. Trying "
        "again in 5 seconds...");
    sleep();
  }
}

}  // namespace kestrel::cli
