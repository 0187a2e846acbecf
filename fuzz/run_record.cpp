// What the phone says about itself and what run.json makes of it: the
// identity properties, the clock (`date +%s.%N`), the state sections, and the
// `env` answer that names the temporary and external storage folders. The
// phone answers from the fuzz input (answers split as in device.h: the CPU
// ABI, `env`, `date`; then the identity and the state, read with a short
// token the fuzzer can find). run.json must parse as JSON and say what was
// read, value for value; the folders must end in one slash and hold no line
// feed.
#include "acquisition/run_record.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "acquisition/acquisition.h"
#include "acquisition/device_state.h"
#include "device.h"
#include "support.h"
#include "util/utf8.h"

using namespace kestrel;

namespace {

using fuzz::Check;
using fuzz::ValidUtf8;

// The JSON string at `key` of `o` is `want`, where `want` can be compared
// (invalid UTF-8 is written as U+FFFD).
void Says(const nlohmann::json& o, const char* key, const std::string& want) {
  Check(o.contains(key) && o[key].is_string());
  if (ValidUtf8(want)) Check(o[key].get<std::string>() == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogger();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parts = fuzz::SplitAnswers(input);
  auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };

  fuzz::ScriptedDevice phone(input);
  adb::ADB adb = phone.Handle();
  acquisition::Acquisition acq;
  acq.Adb = &adb;
  acq.UUID = "00000000-0000-4000-8000-000000000000";
  if (acquisition::GetSystemInformation(acq)) {
    for (const std::string* folder : {&acq.TmpDir, &acq.SdCard}) {
      Check(folder->ends_with('/') && folder->find('\n') == std::string::npos);
    }
  }
  acq.run.clock_start = acquisition::ReadDeviceClock(adb);
  acq.run.clock_end = acquisition::ParseClock(part(2), acquisition::Timestamp{1700000000, 5, false},
                                              acquisition::Timestamp{1700000001, 7, false});
  for (const auto* c : {&acq.run.clock_start, &acq.run.clock_end}) {
    Check(c->taken == c->error.empty());
    if (c->taken) Check(c->uncertainty_seconds >= 0);
  }
  acq.run.device = acquisition::ParseDeviceIdentity(part(3), "T", size % 2 == 0);
  const auto& d = acq.run.device;
  for (const std::string* v : {&d.serial, &d.manufacturer, &d.model, &d.android_version, &d.sdk,
                               &d.build_fingerprint, &d.security_patch}) {
    Check(v->size() <= 4096);
  }
  acq.run.state_start = acquisition::ParseDeviceState(part(4), "T");
  acq.run.state_end = acquisition::ParseDeviceState(input, "T");

  const std::string text = acquisition::EncodeRun(acq);
  auto run = nlohmann::json::parse(text, nullptr, false);
  Check(!run.is_discarded() && run.is_object());
  const auto& dev = run["device"];
  Says(dev, "serial", d.serial);
  Says(dev, "manufacturer", d.manufacturer);
  Says(dev, "model", d.model);
  Says(dev, "android_version", d.android_version);
  Says(dev, "sdk", d.sdk);
  Says(dev, "build_fingerprint", d.build_fingerprint);
  Says(dev, "security_patch", d.security_patch);
  Check(dev["notes"].is_array() && dev["notes"].size() == d.notes.size());
  for (const char* when : {"start", "end"}) {
    const auto& c = run["clock"][when];
    const auto& want = when[0] == 's' ? acq.run.clock_start : acq.run.clock_end;
    Check(c["taken"].is_boolean() && c["taken"].get<bool>() == want.taken);
    if (want.taken) {
      Check(c["offset_seconds"].is_number() && c["uncertainty_seconds"].is_number());
      Says(c, "device", want.device);
    } else {
      Says(c, "error", want.error);
    }
    const auto& s = run["device_state"][when];
    const auto& st = when[0] == 's' ? acq.run.state_start : acq.run.state_end;
    Check(s.is_object());
    if (st.time_zone) Says(s, "time_zone", *st.time_zone);
    if (st.user_state) Says(s, "user_state", *st.user_state);
    if (st.uptime_seconds) Check(s["uptime_seconds"].is_number());
  }
  return 0;
}
