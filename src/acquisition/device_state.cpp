#include "acquisition/device_state.h"

#include <charconv>
#include <map>
#include <vector>

#include "acquisition/acquisition.h"
#include "log/logger.h"
#include "util/io.h"
#include "util/strings.h"

namespace kestrel::acquisition {
namespace {

// A state answer is a few kilobytes; a phone that sends more is not read.
constexpr size_t kMostStateBytes = size_t{256} << 10;

// The global settings the state reads, all in one listing.
constexpr const char* kGlobalSettings =
    "airplane_mode_on|wifi_on|mobile_data|bluetooth_on|adb_wifi_enabled|auto_time|auto_time_zone";

std::optional<int64_t> Integer(std::string_view s) {
  return ParseDecimal<int64_t>(TrimSpace(s));
}

// A settings switch: 0 off, 1 on; 2 is "on" for the radios that keep
// running in airplane mode, 3 is Wi-Fi off there.
std::optional<bool> Switch(std::string_view s) {
  auto v = Integer(s);
  if (!v) return std::nullopt;
  if (*v == 0 || *v == 3) return false;
  if (*v == 1 || *v == 2) return true;
  return std::nullopt;
}

std::optional<bool> TrueFalse(std::string_view s) {
  s = TrimSpace(s);
  if (s == "true") return true;
  if (s == "false") return false;
  return std::nullopt;
}

// "name: value" and "name=value" lines of one section.
std::map<std::string, std::string, std::less<>> Pairs(std::string_view text, char sep) {
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& raw : Split(text, '\n')) {
    std::string_view line = TrimSpace(raw);
    size_t at = line.find(sep);
    if (at == std::string_view::npos || at == 0) continue;
    std::string key(TrimSpace(line.substr(0, at)));
    // The first answer for a name counts.
    out.emplace(std::move(key), std::string(TrimSpace(line.substr(at + 1))));
  }
  return out;
}

// The value after `key` up to the next blank or comma, in any line.
std::optional<std::string> After(std::string_view text, std::string_view key) {
  size_t at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  size_t end = rest.find_first_of(" \t\r\n,}");
  return std::string(rest.substr(0, end));
}

std::optional<std::string> NonEmpty(std::string_view s) {
  s = TrimSpace(s);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::string DeviceStateScript(std::string_view token) {
  // Standard error is dropped: a source that is refused or missing prints
  // nothing, which reads as null. The user is asked first; the storage state
  // is that user's.
  return fmt::format(
      "t={0};s(){{ echo \"$t $1\"; }};"
      "u=$(am get-current-user 2>/dev/null);"
      "s current_user;echo \"$u\";"
      "s user_state;am get-started-user-state \"${{u:-0}}\" 2>/dev/null;"
      "s ce_available;getprop \"sys.user.${{u:-0}}.ce_available\" 2>/dev/null;"
      "s battery;dumpsys battery 2>/dev/null;"
      "s global;cmd settings list global 2>/dev/null|grep -E '^({1})=';"
      "s timezone;getprop persist.sys.timezone 2>/dev/null;"
      "s uptime;cat /proc/uptime 2>/dev/null;"
      "s btime;grep '^btime ' /proc/stat 2>/dev/null;"
      "s power;dumpsys power 2>/dev/null|grep -E 'mWakefulness=|Display Power: state=';"
      "s keyguard;dumpsys window policy 2>/dev/null|grep -E 'showing=|mShowingLockscreen=';"
      "s end",
      token, kGlobalSettings);
}

DeviceState ParseDeviceState(std::string_view output, std::string_view token) {
  DeviceState st;
  std::map<std::string, std::string, std::less<>> sections;
  std::string prefix = std::string(token) + " ";
  std::string* current = nullptr;
  for (const auto& line : Split(output, '\n')) {
    if (line.starts_with(prefix)) {
      std::string name = line.substr(prefix.size());
      if (!sections.contains(name)) {
        current = &sections[name];
        continue;
      }
    }
    if (current != nullptr) *current += line + "\n";
  }
  if (!sections.contains("end")) {
    st.error = "the device's state was not answered in full";
    if (sections.empty()) return st;
  }
  st.taken = true;
  auto section = [&](std::string_view name) -> std::string_view {
    auto it = sections.find(name);
    return it == sections.end() ? std::string_view() : std::string_view(it->second);
  };

  st.current_user = Integer(section("current_user"));
  st.user_state = NonEmpty(section("user_state"));
  if (st.user_state &&
      (st.user_state->find(' ') != std::string::npos || !st.user_state->starts_with("RUNNING_"))) {
    st.user_state.reset();
  }
  if (st.user_state == "RUNNING_UNLOCKED") {
    st.storage_unlocked = true;
  } else if (st.user_state == "RUNNING_LOCKED" || st.user_state == "RUNNING_UNLOCKING") {
    st.storage_unlocked = false;
  } else {
    st.storage_unlocked = TrueFalse(section("ce_available"));
  }

  auto battery = Pairs(section("battery"), ':');
  if (auto it = battery.find("level"); it != battery.end()) st.battery_level = Integer(it->second);
  std::optional<bool> plugged;
  for (const char* source : {"AC powered", "USB powered", "Wireless powered", "Dock powered"}) {
    auto it = battery.find(source);
    if (it == battery.end()) continue;
    auto v = TrueFalse(it->second);
    if (!v) continue;
    plugged = plugged.value_or(false) || *v;
  }
  st.plugged = plugged;
  if (auto it = battery.find("status"); it != battery.end()) {
    // BatteryManager: 2 charging, 3 discharging, 4 not charging, 5 full.
    switch (Integer(it->second).value_or(0)) {
      case 2:
        st.charging = true;
        break;
      case 3:
      case 4:
        st.charging = false;
        break;
      case 5:
        st.charging = plugged;
        break;
      default:
        break;
    }
  }

  auto global = Pairs(section("global"), '=');
  auto setting = [&](const char* key) -> std::optional<bool> {
    auto it = global.find(key);
    return it == global.end() ? std::nullopt : Switch(it->second);
  };
  st.airplane_mode = setting("airplane_mode_on");
  st.wifi = setting("wifi_on");
  st.mobile_data = setting("mobile_data");
  st.bluetooth = setting("bluetooth_on");
  st.adb_wifi_enabled = setting("adb_wifi_enabled");
  st.auto_time = setting("auto_time");
  st.auto_time_zone = setting("auto_time_zone");
  st.time_zone = NonEmpty(section("timezone"));
  if (st.time_zone && st.time_zone->find('\n') != std::string::npos) st.time_zone.reset();

  auto uptime = Fields(section("uptime"));
  if (!uptime.empty()) {
    double v = 0;
    auto [end, ec] = std::from_chars(uptime[0].data(), uptime[0].data() + uptime[0].size(), v);
    if (ec == std::errc() && end == uptime[0].data() + uptime[0].size() && v >= 0) {
      st.uptime_seconds = v;
    }
  }
  auto btime = Fields(section("btime"));
  if (btime.size() == 2 && btime[0] == "btime") {
    // Ten thousand years of seconds at most: the time stays printable.
    if (auto v = Integer(btime[1]); v && *v >= 0 && *v < 253402300800) {
      st.boot_time = json::FormatTime(*v, 0, 0);
    }
  }

  std::string_view power = section("power");
  if (auto w = After(power, "mWakefulness="); w && !w->empty()) {
    st.wakefulness = *w;
    if (*w == "Awake") st.screen_on = true;
    if (*w == "Asleep" || *w == "Dozing") st.screen_on = false;
  }
  if (!st.screen_on) {
    if (auto d = After(power, "Display Power: state="); d) {
      if (*d == "ON") st.screen_on = true;
      if (*d == "OFF" || *d == "DOZE") st.screen_on = false;
    }
  }
  std::string_view keyguard = section("keyguard");
  for (const char* key : {"mShowingLockscreen=", "showing="}) {
    if (auto v = After(keyguard, key); v) {
      if (auto b = TrueFalse(*v); b) {
        st.keyguard_showing = b;
        break;
      }
    }
  }
  return st;
}

namespace {

template <typename T>
void Optional(json::Writer& w, std::string_view key, const std::optional<T>& v) {
  w.Key(key);
  if (!v) {
    w.Null();
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(*v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(*v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Raw(fmt::format("{:.2f}", *v));
  } else {
    w.String(*v);
  }
}

}  // namespace

void WriteDeviceState(json::Writer& w, const DeviceState& s) {
  w.BeginObject();
  w.Field("taken", s.taken);
  if (!s.error.empty()) w.Field("error", s.error);
  w.Field("read_at", s.read_at);
  Optional(w, "battery_level", s.battery_level);
  Optional(w, "charging", s.charging);
  Optional(w, "plugged", s.plugged);
  Optional(w, "airplane_mode", s.airplane_mode);
  Optional(w, "wifi", s.wifi);
  Optional(w, "mobile_data", s.mobile_data);
  Optional(w, "bluetooth", s.bluetooth);
  Optional(w, "adb_wifi_enabled", s.adb_wifi_enabled);
  Optional(w, "auto_time", s.auto_time);
  Optional(w, "auto_time_zone", s.auto_time_zone);
  Optional(w, "time_zone", s.time_zone);
  Optional(w, "uptime_seconds", s.uptime_seconds);
  Optional(w, "boot_time", s.boot_time);
  Optional(w, "current_user", s.current_user);
  Optional(w, "user_state", s.user_state);
  Optional(w, "storage_unlocked", s.storage_unlocked);
  Optional(w, "screen_on", s.screen_on);
  Optional(w, "wakefulness", s.wakefulness);
  Optional(w, "keyguard_showing", s.keyguard_showing);
  w.EndObject();
}

DeviceState ReadDeviceState(Acquisition& acq, const std::string& name) {
  DeviceState st;
  auto token = NewUUID();
  if (!token) {
    st.error = token.error().message();
    return st;
  }
  std::string marker = "kestrel-state-" + token->substr(0, 8) + token->substr(9, 4);
  Timestamp at = Timestamp::Now();
  st.read_at = at.Rfc3339();
  // The phone's answer untrimmed, as it is stored.
  LimitedStringWriter sink(kMostStateBytes);
  Status s = acq.Adb->ShellTo({DeviceStateScript(marker)}, &sink);
  if (sink.over()) {
    st.error =
        fmt::format("the device's state exceeds {}; not read", adb::ShownSize(kMostStateBytes));
    return st;
  }
  if (acq.store) {
    if (auto saved = acq.store->SaveString(name, sink.str()); !saved) {
      log::Errorf("Impossible to save the device's state: {}", saved.error());
    }
  }
  if (!s) {
    st.error = s.error().message();
    if (sink.str().empty()) return st;
  }
  DeviceState parsed = ParseDeviceState(sink.str(), marker);
  if (parsed.error.empty() && !st.error.empty()) parsed.error = st.error;
  parsed.read_at = at.Rfc3339();
  return parsed;
}

}  // namespace kestrel::acquisition
