// The phone's state as the examiner found it and as it was left: battery,
// radios, time settings, uptime, whether the user's storage is unlocked, the
// screen and keyguard, the current user. Read twice per run (before the first
// module and after the last) with one device command each time; the phone's
// answer is stored raw (device_state_start.txt, device_state_end.txt) and the
// parsed values go into run.json under device_state.
//
// The command prints one section per source, each opened by a line holding a
// token new for the call and the section's name, so that a value the phone
// prints cannot pass for another section. A source the phone does not answer
// (a missing tool, a refusal, a text that does not read as expected) gives
// null for its values; nothing is guessed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "adb/adb.h"
#include "json/json.h"

namespace kestrel::acquisition {

struct DeviceState {
  bool taken = false;
  std::string error;    // why not, when not taken
  std::string read_at;  // the workstation's UTC time of the reading, RFC 3339

  std::optional<int64_t> battery_level;  // percent
  std::optional<bool> charging;          // battery status "charging"
  std::optional<bool> plugged;           // any power source connected
  std::optional<bool> airplane_mode;
  std::optional<bool> wifi;
  std::optional<bool> mobile_data;
  std::optional<bool> bluetooth;
  std::optional<bool> adb_wifi_enabled;
  std::optional<bool> auto_time;
  std::optional<bool> auto_time_zone;
  std::optional<std::string> time_zone;
  std::optional<double> uptime_seconds;
  std::optional<std::string> boot_time;  // RFC 3339, UTC
  std::optional<int64_t> current_user;
  std::optional<std::string> user_state;  // RUNNING_LOCKED, RUNNING_UNLOCKED, ...
  std::optional<bool> storage_unlocked;   // after the first unlock
  std::optional<bool> screen_on;
  std::optional<std::string> wakefulness;  // Awake, Asleep, Dozing, Dreaming
  std::optional<bool> keyguard_showing;
};

// The device command's script for sections opened by `token`.
std::string DeviceStateScript(std::string_view token);

// The values in the output of DeviceStateScript(token).
DeviceState ParseDeviceState(std::string_view output, std::string_view token);

// Writes the state as a JSON object (null values for what was not answered).
void WriteDeviceState(json::Writer& w, const DeviceState& s);

struct Acquisition;

// Reads the state with one device command and stores the phone's answer as
// output `name`. Never fails: a reading that could not be taken says why.
DeviceState ReadDeviceState(Acquisition& acq, const std::string& name);

}  // namespace kestrel::acquisition
