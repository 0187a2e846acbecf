// The record of what happened during a run, written as run.json beside
// acquisition.json: per module its status, reason, times and bytes; the
// answers given; whether and how the run was interrupted; the device as it
// describes itself; the device's clock against the workstation's; the files
// that were listed but not copied.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acquisition/device_state.h"
#include "adb/adb.h"
#include "json/json.h"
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
  // What did not come whole (a value cut at its bound, a reading stopped or
  // failed), each said in a sentence of its own.
  std::vector<std::string> notes;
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

// A copy stored under a name other than its device path (bytes that no
// output name may hold are percent-encoded).
struct Renamed {
  std::string module;
  std::string device_path;
  std::string stored_name;
};

// A symbolic link found where files were copied: recorded, not read.
struct LinkRecord {
  std::string module;
  std::string device_path;
  std::string target;
};

// A file that kestrel itself put on the device, found among the phone's.
struct OwnFile {
  std::string module;
  std::string device_path;
  std::string what;
};

// A device path (or a name made from one) in run.json where every byte
// must be read back exactly:
// printable ASCII as it stands, every other byte and the backslash as \xNN.
std::string EscapeBytes(std::string_view path);

// What a backup file holds, as read while it was stored: its header and,
// unless it is encrypted, its content unpacked as files below `folder`.
struct BackupPackage {
  std::string package;  // "apps/<package>/...": the package; else the first name
  uint64_t entries = 0;
  uint64_t bytes = 0;
};
struct BackupSkipped {
  std::string name;  // the member's name as the backup gives it
  std::string reason;
};
struct BackupContent {
  std::string file;  // the backup file ("backup.ab")
  bool header_read = false;
  int version = 0;
  bool compressed = false;
  std::string encryption;
  std::string folder;  // where the content was unpacked; empty: nowhere
  // Empty when the content was read to its end; otherwise why not.
  std::string problem;
  uint64_t entries = 0;  // files unpacked
  uint64_t bytes = 0;
  std::vector<BackupPackage> packages;
  std::vector<BackupSkipped> not_unpacked;
  // Members not unpacked beyond those listed (the list is bounded).
  uint64_t not_unpacked_unlisted = 0;
};

// Case details that the examiner gave on the command line.
struct CaseFields {
  std::string case_id;
  std::string examiner;
  std::string evidence_id;
  std::string notes;
  bool empty() const {
    return case_id.empty() && examiner.empty() && evidence_id.empty() && notes.empty();
  }
};

// The tools of the run: kestrel itself (version, build, the executable and
// its SHA-256) and adb (its path and its whole version text).
struct ToolIdentity {
  std::string kestrel_version;
  std::string build;
  std::string executable;
  std::string executable_sha256;  // empty when it could not be read
  std::string adb_path;
  std::string adb_version;  // all of `adb version`'s lines
};

// A source the phone refused to answer, with its own words.
struct Refused {
  std::string module;
  std::string source;
  std::string reason;  // the phone's words
};

struct RunRecord {
  ToolIdentity tool;
  std::string adb_version;
  std::string adb_serial;
  // How the phone was reached: "usb", "tcp" (adb connect) or "tls-paired"
  // (wireless debugging after a pairing).
  std::string transport;
  DeviceIdentity device;
  ClockReading clock_start;
  ClockReading clock_end;
  // The phone's state before the first module and after the last.
  DeviceState state_start;
  DeviceState state_end;
  std::vector<ModuleRun> modules;
  std::vector<RunAnswer> answers;
  std::vector<NotCopied> not_copied;
  std::vector<Renamed> renamed;
  std::vector<LinkRecord> links;
  std::vector<OwnFile> kestrel_files;
  std::vector<Refused> refused;
  int interrupt_signal = 0;
  CaseFields case_fields;
  // The options of the run as given ("-backup", "sms"; a switch's value is
  // "true"), for the record of the tool's configuration.
  std::vector<std::pair<std::string, std::string>> options;
  // Set when the Backup module stored a backup.
  std::optional<BackupContent> backup;
};

// Reads the identity with one device command, each property on its own: a
// value longer than 4 KiB is cut there, and a phone that sends more than
// 1 MiB is stopped; both are said in `notes`, and the other values are
// kept. Values the device lacks stay empty. Fails only when the command
// failed.
Result<DeviceIdentity> ReadDeviceIdentity(adb::ADB& adb);
// The identity from the output of that command (with a line feed put in
// front); `whole` is false when the output was stopped at its bound.
DeviceIdentity ParseDeviceIdentity(std::string_view text, std::string_view token, bool whole);

// The device's clock now. Never fails: a reading that could not be taken
// says why.
ClockReading ReadDeviceClock(adb::ADB& adb);

// The clock reading from `date +%s.%N` output taken between `before` and
// `after` on the workstation.
ClockReading ParseClock(std::string_view output, const Timestamp& before, const Timestamp& after);

// The backup's header and content as run.json writes them (null without a
// backup).
void WriteBackupJson(json::Writer& w, const std::optional<BackupContent>& backup);

// The first line of `adb version`, or empty.
std::string AdbVersion(adb::ADB& adb);
// kestrel's and adb's identity as the run uses them.
ToolIdentity ReadToolIdentity(adb::ADB& adb);

}  // namespace kestrel::acquisition
