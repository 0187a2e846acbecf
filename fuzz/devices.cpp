// The device list: what `adb devices` prints (the adb server is not trusted
// more than the phone behind it), read by Devices and matched by SetSerial
// against a requested serial, with and without letter case differences.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogger();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (std::string_view requested : {"", "emulator-5554", "EMULATOR-5554", "127.0.0.1:5555"}) {
    fuzz::ScriptedDevice phone(input);
    adb::ADB adb = phone.Handle();
    adb.Serial.clear();
    if (auto serials = adb.Devices()) {
      for (const auto& s : *serials) {
        // Each serial is one field of one line: no line break survives.
        if (s.find('\n') != std::string::npos) __builtin_trap();
      }
    }
    (void)adb.SetSerial(requested);
  }
  return 0;
}
