#include "cli/start.h"

#include "log/logger.h"
#include "util/strings.h"

namespace kestrel::cli {

Result<std::string> ConnectedSerial(std::string_view answer) {
  for (const auto& raw : Split(answer, '\n')) {
    std::string_view line = TrimSpace(raw);
    for (std::string_view prefix : {"connected to ", "already connected to "}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view serial = TrimSpace(line.substr(prefix.size()));
      if (!serial.empty() && Fields(serial).size() == 1) return std::string(serial);
    }
  }
  std::string_view text = TrimSpace(answer);
  if (text.empty()) return Fail("adb gave no answer");
  return Fail(std::string(text));
}

std::string Connect(adb::ADB& adb, const std::string& address, const std::string& serial) {
  log::Infof("Attempting to connect to {} over network...", address);
  auto out = adb.Exec({"connect", address});
  if (!out) {
    log::Errorf("Failed to connect to {}: {}", address, out.status.error());
    return serial;
  }
  // adb exits 0 also when the connection failed; only its answer tells.
  auto connected = ConnectedSerial(out.text);
  if (!connected) {
    log::Errorf("Failed to connect to {}: {}", address, connected.error());
    return serial;
  }
  log::Infof("ADB connect output: {}", TrimSpace(out.text));
  return serial.empty() ? *connected : serial;
}

void WaitForDevice(adb::ADB& adb, const std::string& serial, const std::function<void()>& sleep) {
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
