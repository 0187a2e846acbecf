#include "cli/start.h"

#include "log/logger.h"
#include "util/hex.h"
#include "util/strings.h"

namespace kestrel::cli {
namespace {

constexpr std::string_view kAuthenticate = "failed to authenticate to ";

// States in which adb lists a phone it cannot use yet: the phone waits for
// its owner to accept this workstation's key, or the link is not up.
bool AwaitsTheOwner(std::string_view state) {
  return state == "unauthorized" || state == "offline" || state == "authorizing" ||
         state == "connecting";
}

}  // namespace

Result<std::string> ConnectedSerial(std::string_view answer) {
  for (const auto& raw : Split(answer, '\n')) {
    std::string_view line = TrimSpace(raw);
    for (std::string_view prefix : std::initializer_list<std::string_view>{
             "connected to ", "already connected to ", kAuthenticate}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view serial = TrimSpace(line.substr(prefix.size()));
      if (!serial.empty() && Fields(serial).size() == 1) return std::string(serial);
    }
  }
  std::string_view text = TrimSpace(answer);
  if (text.empty()) return Fail("adb gave no answer");
  return Fail(std::string(text));
}

Result<std::string> Connect(adb::ADB& adb, const std::string& address) {
  log::Infof("Attempting to connect to {} over network...", address);
  auto out = adb.Exec({"connect", address});
  if (!out) return std::unexpected(out.status.error());
  // adb exits 0 also when the connection failed; only its answer tells.
  auto connected = ConnectedSerial(out.text);
  if (!connected) return connected;
  log::Infof("ADB connect output: {}", TrimSpace(out.text));
  if (out.text.find(kAuthenticate) != std::string::npos) {
    log::Infof(
        "The phone at {} asks for authorization: unlock it and accept the debugging prompt on "
        "its screen (\"Allow USB debugging?\").",
        adb::ShownSerial(*connected));
  }
  return connected;
}

void WaitForDevice(adb::ADB& adb, const std::string& serial, const std::string& connect,
                   const std::function<void()>& sleep) {
  std::string in_force = serial;
  bool connected = connect.empty();
  for (;;) {
    if (!connected) {
      auto attached = Connect(adb, connect);
      if (!attached) {
        log::Errorf("Failed to connect to {}: {}. Trying again in 5 seconds...", connect,
                    attached.error());
        sleep();
        continue;
      }
      connected = true;
      if (serial.empty()) in_force = *attached;
    }
    auto selected = adb.SetSerial(in_force);
    if (!selected) {
      log::Errorf("Error trying to connect over ADB: {}", selected.error());
      // A network phone that adb dropped is connected again.
      if (!connect.empty()) connected = false;
      sleep();
      continue;
    }
    auto state = adb.GetState();
    if (state) return;
    log::Debug(state.status.error());
    if (const auto& device = adb.Selected(); AwaitsTheOwner(device.state)) {
      log::Errorf(
          "The phone {} is {}: unlock it and accept the debugging prompt on its screen (\"Allow "
          "USB debugging?\"). Trying again in 5 seconds...",
          adb::ShownSerial(device.serial), device.state);
    } else {
      log::Error(
          "Unable to get device state. Please make sure it is connected and authorized. Trying "
          "again in 5 seconds...");
    }
    sleep();
  }
}

Result<platform::SharedLock> HoldDevice(const std::string& serial) {
  auto folder = platform::RuntimeFolder();
  if (!folder) return std::unexpected(folder.error());
  auto lock =
      platform::SharedLock::Open(*folder + "/kestrel-device-" + HexEncode(serial) + ".lock");
  if (!lock) return std::unexpected(lock.error());
  auto alone = lock->TryAlone();
  if (!alone) return std::unexpected(alone.error());
  if (!*alone) {
    return Failf(
        "Another run of kestrel is acquiring the phone {} on this workstation: wait until it has "
        "finished, then start this run again",
        serial);
  }
  return std::move(*lock);
}

}  // namespace kestrel::cli
