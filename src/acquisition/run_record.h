// The record of what happened during a run, written as run.json beside
// acquisition.json: per module its status, reason, times and bytes; the
// answers given; whether and how the run was interrupted; the device as it
// describes itself; the device's clock against the workstation's; the files
// that were listed but not copied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "acquisition/device_state.h"
#include "adb/adb.h"
#include "util/error.h"

namespace kestrel::acquisition {

// A point in time: seconds and nanoseconds since the epoch, UTC; all zero is
// the zero time (written as 0001-01-01T00:00:00Z).
struct Timestamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  bool zero = true;

  static Timestamp Now();
  std::string Rfc3339() const;
  double SecondsSince(const Timestamp& earlier) const {
    return static_cast<double>(seconds - earlier.seconds) +
           (static_cast<double>(nanos) - static_cast<double>(earlier.nanos)) / 1e9;
  }
};

// The device as it describes itself (system properties), each value as the
// phone sent it.
struct DeviceIdentity {
  std::string serial;
  std::string manufacturer;
  std::string model;
  std::string android_version;
  std::string sdk;
  std::string build_fingerprint;
  std::string security_patch;
};

// One reading of the device's clock: the device's time against the
// workstation's UTC at the middle of the command that read it. The
// uncertainty is half the command's round trip (plus half a second when the
// device gave whole seconds only).
struct ClockReading {
  bool taken = false;
  std::string error;  // why not, when not taken
  Timestamp workstation;
  std::string device;  // RFC 3339, UTC
  double offset_seconds = 0;
  double uncertainty_seconds = 0;
};

enum class ModuleStatus { kCompleted, kFailed, kIncomplete, kSkipped, kInterrupted };
std::string_view StatusName(ModuleStatus s);

struct ModuleRun {
  std::string name;
  ModuleStatus status = ModuleStatus::kSkipped;
  std::string reason;
  Timestamp started;
  Timestamp finished;
  uint64_t bytes = 0;
};

struct RunAnswer {
  std::string question;
  std::string answer;
  std::string source;  // "prompt" or "option"
};

struct NotCopied {
  std::string module;
  std::string path;
  std::string reason;
};

struct Refused {
  std::string module;
  std::string source;
  std::string reason;  // the phone's words
};

struct RunRecord {
  std::string adb_version;
  std::string adb_serial;
  DeviceIdentity device;
  ClockReading clock_start;
  ClockReading clock_end;
  // The phone's state before the first module and after the last.
  DeviceState state_start;
  DeviceState state_end;
  std::vector<ModuleRun> modules;
  std::vector<RunAnswer> answers;
  std::vector<NotCopied> not_copied;
  std::vector<Refused> refused;
  int interrupt_signal = 0;
};

// Reads the identity with one device command. Values the device lacks stay
// empty.
Result<DeviceIdentity> ReadDeviceIdentity(adb::ADB& adb);

// The device's clock now. Never fails: a reading that could not be taken
// says why.
ClockReading ReadDeviceClock(adb::ADB& adb);

// The clock reading from `date +%s.%N` output taken between `before` and
// `after` on the workstation.
ClockReading ParseClock(std::string_view output, const Timestamp& before, const Timestamp& after);

// The first line of `adb version`, or empty.
std::string AdbVersion(adb::ADB& adb);

}  // namespace kestrel::acquisition
