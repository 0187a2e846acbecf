#include "acquisition/run_record.h"

#include <ctime>

#include "json/json.h"
#include "util/strings.h"

namespace kestrel::acquisition {

Timestamp Timestamp::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec), false};
}

std::string Timestamp::Rfc3339() const {
  if (zero) return std::string(json::kZeroTime);
  return json::FormatTime(seconds, nanos, 0);
}

std::string_view StatusName(ModuleStatus s) {
  switch (s) {
    case ModuleStatus::kCompleted:
      return "completed";
    case ModuleStatus::kFailed:
      return "failed";
    case ModuleStatus::kIncomplete:
      return "incomplete";
    case ModuleStatus::kSkipped:
      return "skipped";
    case ModuleStatus::kInterrupted:
      return "interrupted";
  }
  return "unknown";
}

namespace {

// The properties, in the order of DeviceIdentity's fields.
constexpr const char* kIdentityProps[] = {"ro.serialno",
                                          "ro.product.manufacturer",
                                          "ro.product.model",
                                          "ro.build.version.release",
                                          "ro.build.version.sdk",
                                          "ro.build.fingerprint",
                                          "ro.build.version.security_patch"};

// Seven property values: Android limits a value to 91 bytes, except for
// read-only properties, which stay within a few hundred on real phones.
constexpr size_t kMostIdentityBytes = size_t{64} << 10;

// `date +%s.%N` prints some twenty characters.
constexpr size_t kMostClockBytes = size_t{4} << 10;

}  // namespace

Result<DeviceIdentity> ReadDeviceIdentity(adb::ADB& adb) {
  // One command for all: each value on a line of its own, each line marked
  // so that a value holding a line feed cannot shift the others.
  std::string script;
  for (const char* p : kIdentityProps) {
    script += fmt::format("printf '%s\\n' \"{}=$(getprop {})\";", p, p);
  }
  auto out = adb.Shell({script}, kMostIdentityBytes);
  if (out.over_limit) {
    return Wrapf(out.status.error(),
                 "output of `getprop` for the device's identity exceeds {}; "
                 "not parsed",
                 adb::ShownSize(kMostIdentityBytes));
  }
  if (!out) return std::unexpected(out.status.error());
  DeviceIdentity id;
  std::string* fields[] = {&id.serial,          &id.manufacturer, &id.model,
                           &id.android_version, &id.sdk,          &id.build_fingerprint,
                           &id.security_patch};
  std::string* current = nullptr;
  for (const auto& line : Split(out.text, '\n')) {
    bool started = false;
    for (size_t i = 0; i < std::size(kIdentityProps); ++i) {
      std::string prefix = std::string(kIdentityProps[i]) + "=";
      if (line.starts_with(prefix) && fields[i]->empty()) {
        current = fields[i];
        *current = line.substr(prefix.size());
        started = true;
        break;
      }
    }
    // A line without a known name continues the value before it.
    if (!started && current != nullptr) *current += "\n" + line;
  }
  for (auto* f : fields) *f = std::string(TrimSpace(*f));
  return id;
}

ClockReading ParseClock(std::string_view output, const Timestamp& before, const Timestamp& after) {
  ClockReading r;
  std::string_view text = TrimSpace(output);
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(whole) || whole.size() > 12) {
    r.error = fmt::format("the device's clock could not be read: {}", Quote(std::string(text)));
    return r;
  }
  int64_t device_seconds = std::stoll(std::string(whole));
  uint32_t device_nanos = 0;
  double extra = 0;
  if (digits(frac)) {
    std::string nine = std::string(frac.substr(0, 9));
    nine.resize(9, '0');
    device_nanos = static_cast<uint32_t>(std::stoul(nine));
  } else {
    // Whole seconds only (a `date` without %N): the true time lies anywhere
    // in that second.
    device_nanos = 500000000;
    extra = 0.5;
  }
  double round_trip = after.SecondsSince(before);
  Timestamp middle = before;
  int64_t half_ns = static_cast<int64_t>(round_trip * 1e9 / 2);
  int64_t ns = static_cast<int64_t>(middle.nanos) + half_ns;
  middle.seconds += ns / 1000000000;
  middle.nanos = static_cast<uint32_t>(ns % 1000000000);
  Timestamp device{device_seconds, device_nanos, false};
  r.taken = true;
  r.workstation = middle;
  r.device = device.Rfc3339();
  r.offset_seconds = device.SecondsSince(middle);
  r.uncertainty_seconds = round_trip / 2 + extra;
  return r;
}

ClockReading ReadDeviceClock(adb::ADB& adb) {
  Timestamp before = Timestamp::Now();
  auto out = adb.Shell({"date", "+%s.%N"}, kMostClockBytes);
  Timestamp after = Timestamp::Now();
  if (!out) {
    ClockReading r;
    r.error = out.status.error().message();
    return r;
  }
  return ParseClock(out.text, before, after);
}

std::string AdbVersion(adb::ADB& adb) {
  auto out = adb.Exec({"version"});
  if (!out) return "";
  auto lines = Split(out.text, '\n');
  return lines.empty() ? "" : std::string(TrimSpace(lines[0]));
}

}  // namespace kestrel::acquisition
