// The package listing: `pm list packages` in its forms, `pm path`, the
// device's digest tools and the filter listings, all answered from the fuzz
// input, read by GetPackages in fast and full mode and written out as
// packages.json would be.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "adb/packages.h"
#include "device.h"
#include "json/json.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogger();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool fast : {true, false}) {
    fuzz::ScriptedDevice phone(input);
    adb::ADB adb = phone.Handle();
    auto packages = adb::GetPackages(adb, fast);
    if (!packages) continue;
    std::string out;
    json::Writer w(out, 4);
    w.BeginArray();
    for (const auto& p : *packages) adb::WritePackage(w, p);
    w.EndArray();
  }
  return 0;
}
