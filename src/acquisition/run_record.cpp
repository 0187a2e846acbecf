#include "acquisition/run_record.h"

#include <algorithm>
#include <ctime>

#include "acquisition/acquisition.h"
#include "acquisition/secure.h"
#include "json/json.h"
#include "platform/executable.h"
#include "platform/signals.h"
#include "util/strings.h"
#include "util/version.h"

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

// Android limits a property's value to 91 bytes, except for read-only
// properties, which stay within a few hundred on real phones. A longer value
// is cut here, and said.
constexpr size_t kMostIdentityValue = 4096;

// The whole reading: seven values with their headers stay far below; a
// phone that sends more is stopped there and what came before is kept.
constexpr size_t kMostIdentityBytes = size_t{1} << 20;

// `date +%s.%N` prints some twenty characters.
constexpr size_t kMostClockBytes = size_t{4} << 10;

// `text` cut to at most `most` bytes, not inside a UTF-8 sequence.
std::string_view CutAt(std::string_view text, size_t most) {
  if (text.size() <= most) return text;
  size_t cut = most;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace

DeviceIdentity ParseDeviceIdentity(std::string_view text, std::string_view token, bool whole) {
  DeviceIdentity id;
  std::string* fields[] = {&id.serial,          &id.manufacturer, &id.model,
                           &id.android_version, &id.sdk,          &id.build_fingerprint,
                           &id.security_patch};
  const std::string next = "\n" + std::string(token) + " ";
  size_t missing = 0;
  for (size_t i = 0; i < std::size(kIdentityProps); ++i) {
    const std::string header = "\n" + std::string(token) + " " + kIdentityProps[i] + "\n";
    size_t at = text.find(header);
    if (at == std::string_view::npos) {
      ++missing;
      continue;
    }
    size_t begin = at + header.size();
    size_t end = text.find(next, begin);
    bool cut = end == std::string_view::npos && !whole;
    std::string_view value = TrimSpace(
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (value.size() > kMostIdentityValue) {
      id.notes.push_back(fmt::format("{} is {}{} bytes long; its first {} bytes are kept",
                                     kIdentityProps[i], cut ? "more than " : "", value.size(),
                                     kMostIdentityValue));
      value = CutAt(value, kMostIdentityValue);
    } else if (cut) {
      id.notes.push_back(
          fmt::format("{} was cut short after {} bytes", kIdentityProps[i], value.size()));
    }
    *fields[i] = std::string(value);
  }
  if (!whole) {
    id.notes.push_back(fmt::format(
        "the device sent more than {} for its identity; the reading was stopped there{}",
        adb::ShownSize(kMostIdentityBytes),
        missing > 0 ? fmt::format(" and {} of its {} values are missing", missing,
                                  std::size(kIdentityProps))
                    : std::string()));
  } else if (missing > 0) {
    id.notes.push_back(fmt::format("{} of the {} identity values were not in the device's answer",
                                   missing, std::size(kIdentityProps)));
  }
  return id;
}

Result<DeviceIdentity> ReadDeviceIdentity(adb::ADB& adb) {
  // One command for all. Each value follows a header line that holds a
  // token new for the call, so no value can pass for another or shift
  // them; each is read and bounded on its own.
  const std::string token = "kestrel-prop-" + adb::NewMarker();
  std::string script;
  for (const char* p : kIdentityProps) {
    script += fmt::format("echo; echo '{} {}'; getprop {};", token, p, p);
  }
  script += fmt::format("echo; echo '{} end'", token);
  StringWriter held;
  adb::BoundedWriter sink(&held, kMostIdentityBytes);
  Status s = adb.ShellTo({script}, &sink);
  if (!s && !sink.over()) return std::unexpected(s.error());
  // What arrived before the bound is kept, value by value.
  std::string text = "\n" + held.str();
  return ParseDeviceIdentity(text, token, !sink.over());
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

ToolIdentity ReadToolIdentity(adb::ADB& adb) {
  ToolIdentity t;
  t.kestrel_version = std::string(kVersion);
  t.build = std::string(kBuild);
  t.executable = GetExecutablePath();
  if (!t.executable.empty()) {
    if (auto sum = FileSHA256(t.executable); sum) {
      t.executable_sha256 = *sum;
    } else {
      log::Debugf("failed to hash the running executable: {}", sum.error());
    }
  }
  t.adb_path = adb.ExePath;
  if (auto out = adb.Exec({"version"}); out) t.adb_version = std::string(TrimSpace(out.text));
  return t;
}

// acquisition.json and run.json of an acquisition.

std::string EncodeInfo(const Acquisition& acq) {
  std::string out;
  json::Writer w(out, 1);
  w.BeginObject()
      .Field("uuid", acq.UUID)
      .Field("kestrel_version", acq.KestrelVersion)
      .Field("storage_path", acq.StoragePath)
      .Field("started", acq.Started.Rfc3339())
      .Field("completed", acq.Completed.Rfc3339())
      .Key("collector");
  if (acq.Collector) {
    acq.Collector->WriteJson(w);
  } else {
    w.Null();
  }
  w.Field("tmp_dir", acq.TmpDir)
      .Field("sdcard", acq.SdCard)
      .Field("cpu", acq.Cpu)
      .Field("streaming_mode", acq.Streaming())
      .EndObject();
  return out;
}

Status StoreInfo(Acquisition& acq) {
  log::Info("Saving details about acquisition and device...");
  acq.Completed = Timestamp::Now();
  if (auto s = acq.store->SaveString("acquisition.json", EncodeInfo(acq)); !s) {
    return Wrap(s.error(), "failed to write acquisition details to file");
  }
  return {};
}

namespace {

void WriteClock(json::Writer& w, const ClockReading& c) {
  w.BeginObject();
  w.Field("taken", c.taken);
  if (c.taken) {
    w.Field("workstation", c.workstation.Rfc3339()).Field("device", c.device);
    w.Key("offset_seconds").Raw(fmt::format("{:.6f}", c.offset_seconds));
    w.Key("uncertainty_seconds").Raw(fmt::format("{:.6f}", c.uncertainty_seconds));
  } else {
    w.Field("error", c.error);
  }
  w.EndObject();
}

}  // namespace

void WriteBackupJson(json::Writer& w, const std::optional<BackupContent>& backup) {
  if (!backup) {
    w.Null();
    return;
  }
  const BackupContent& b = *backup;
  w.BeginObject().Field("file", b.file).Key("header");
  if (b.header_read) {
    w.BeginObject()
        .Field("version", static_cast<int64_t>(b.version))
        .Field("compressed", b.compressed)
        .Field("encryption", b.encryption)
        .EndObject();
  } else {
    w.Null();
  }
  w.Field("unpacked_to", b.folder)
      .Field("problem", b.problem)
      .Field("entries", b.entries)
      .Field("bytes", b.bytes);
  w.Key("packages").BeginArray();
  for (const auto& p : b.packages) {
    w.BeginObject()
        .Field("package", p.package)
        .Field("entries", p.entries)
        .Field("bytes", p.bytes)
        .EndObject();
  }
  w.EndArray();
  w.Key("not_unpacked").BeginArray();
  for (const auto& n : b.not_unpacked) {
    w.BeginObject().Field("name", n.name).Field("reason", n.reason).EndObject();
  }
  w.EndArray();
  w.Field("not_unpacked_unlisted", b.not_unpacked_unlisted);
  w.EndObject();
}

namespace {

// RFC 3339 in UTC for the years 0001 to 9999; empty for a time outside
// (its seconds are written beside it).
std::string TimeText(int64_t seconds, uint32_t nanos) {
  constexpr int64_t kFirst = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (seconds < kFirst || seconds > kLast) return "";
  return json::FormatTime(seconds, nanos, 0);
}

}  // namespace

std::string EncodeRun(const Acquisition& acq) {
  const RunRecord& r = acq.run;
  std::string out;
  json::Writer w(out, 4);
  w.BeginObject()
      .Field("uuid", acq.UUID)
      .Field("kestrel_version", acq.KestrelVersion)
      .Field("adb_version", r.adb_version)
      .Field("started", acq.Started.Rfc3339())
      .Field("finished", Timestamp::Now().Rfc3339())
      .Field("storage", acq.Streaming() ? "archive" : "folder")
      .Field("interrupted", r.interrupt_signal != 0)
      .Field("interrupted_by",
             r.interrupt_signal == 0 ? std::string() : platform::SignalTag(r.interrupt_signal));
  w.Key("tool")
      .BeginObject()
      .Field("kestrel_version", r.tool.kestrel_version)
      .Field("build", r.tool.build)
      .Field("executable", r.tool.executable)
      .Field("executable_sha256", r.tool.executable_sha256)
      .Field("adb_path", r.tool.adb_path)
      .Field("adb_version", r.tool.adb_version)
      .Key("collector");
  if (acq.Collector && !acq.Collector->sha256.empty()) {
    w.BeginObject()
        .Field("build", acq.Collector->build_name)
        .Field("sha256", acq.Collector->sha256)
        .Field("path", acq.Collector->ExePath)
        .Field("installed", acq.Collector->Installed)
        .Field("usable", acq.Collector->Usable())
        .Field("unusable_reason", acq.Collector->unusable)
        .EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  w.Key("device")
      .BeginObject()
      .Field("serial", r.device.serial)
      .Field("adb_serial", r.adb_serial)
      .Field("transport", r.transport)
      .Field("manufacturer", r.device.manufacturer)
      .Field("model", r.device.model)
      .Field("android_version", r.device.android_version)
      .Field("sdk", r.device.sdk)
      .Field("build_fingerprint", r.device.build_fingerprint)
      .Field("security_patch", r.device.security_patch)
      .Key("notes")
      .StringList(r.device.notes, true)
      .EndObject();
  w.Key("clock").BeginObject().Key("start");
  WriteClock(w, r.clock_start);
  w.Key("end");
  WriteClock(w, r.clock_end);
  w.EndObject();
  w.Key("device_state").BeginObject().Key("start");
  WriteDeviceState(w, r.state_start);
  w.Key("end");
  WriteDeviceState(w, r.state_end);
  w.EndObject();
  w.Key("answers").BeginArray();
  for (const auto& a : r.answers) {
    w.BeginObject()
        .Field("question", a.question)
        .Field("answer", a.answer)
        .Field("source", a.source)
        .EndObject();
  }
  w.EndArray();
  w.Key("modules").BeginArray();
  for (const auto& m : r.modules) {
    w.BeginObject()
        .Field("name", m.name)
        .Field("status", StatusName(m.status))
        .Field("reason", m.reason)
        .Field("started", m.started.Rfc3339())
        .Field("finished", m.finished.Rfc3339())
        .Field("bytes", m.bytes)
        .EndObject();
  }
  w.EndArray();
  w.Key("device_changes").BeginArray();
  if (acq.Adb != nullptr) {
    for (const auto& c : acq.Adb->changes) {
      w.BeginObject()
          .Field("action", c.action)
          .Field("path", c.path)
          .Field("sha256", c.sha256)
          .Field("mode", c.mode)
          .Field("time", c.time)
          .Field("outcome", c.outcome)
          .Field("note", c.note)
          .EndObject();
    }
  }
  w.EndArray();
  w.Key("not_copied").BeginArray();
  for (const auto& n : r.not_copied) {
    w.BeginObject()
        .Field("module", n.module)
        .Field("path", n.path)
        .Field("reason", n.reason)
        .EndObject();
  }
  w.EndArray();
  w.Key("renamed").BeginArray();
  for (const auto& n : r.renamed) {
    w.BeginObject()
        .Field("module", n.module)
        .Field("device_path", EscapeBytes(n.device_path))
        .Field("stored_name", EscapeBytes(n.stored_name))
        .EndObject();
  }
  w.EndArray();
  w.Key("links").BeginArray();
  for (const auto& n : r.links) {
    w.BeginObject()
        .Field("module", n.module)
        .Field("device_path", EscapeBytes(n.device_path))
        .Field("target", EscapeBytes(n.target))
        .EndObject();
  }
  w.EndArray();
  w.Key("kestrel_files").BeginArray();
  for (const auto& n : r.kestrel_files) {
    w.BeginObject()
        .Field("module", n.module)
        .Field("device_path", EscapeBytes(n.device_path))
        .Field("what", n.what)
        .EndObject();
  }
  w.EndArray();
  w.Key("case")
      .BeginObject()
      .Field("case_id", r.case_fields.case_id)
      .Field("examiner", r.case_fields.examiner)
      .Field("evidence_id", r.case_fields.evidence_id)
      .Field("notes", r.case_fields.notes)
      .EndObject();
  w.Key("backup");
  WriteBackupJson(w, r.backup);
  // Phone times that a copy's file or entry could not hold: the true time
  // is here, beside the one the output carries.
  w.Key("times_not_kept").BeginArray();
  if (acq.store) {
    for (const auto& t : acq.store->times_not_kept()) {
      // A time beyond 64-bit seconds has no number: the phone's text says it.
      const bool beyond = !t.device.beyond.empty();
      w.BeginObject().Field("name", t.name);
      w.Field("device_time", beyond ? "" : TimeText(t.device.seconds, t.device.nanoseconds));
      if (beyond) {
        w.Key("device_seconds").Null().Key("device_nanoseconds").Null();
      } else {
        w.Field("device_seconds", t.device.seconds)
            .Field("device_nanoseconds", static_cast<int64_t>(t.device.nanoseconds));
      }
      w.Field("stored_time", TimeText(t.stored, 0))
          .Field("device_text", EscapeBytes(t.device.beyond))
          .EndObject();
    }
  }
  w.EndArray();
  w.Key("refused").BeginArray();
  for (const auto& n : r.refused) {
    w.BeginObject()
        .Field("module", n.module)
        .Field("source", n.source)
        .Field("reason", n.reason)
        .EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

Status StoreRunRecord(Acquisition& acq) {
  if (auto s = acq.store->SaveString("run.json", EncodeRun(acq)); !s) {
    return Wrap(s.error(), "failed to write the run record");
  }
  return {};
}

void Acquisition::NoteNotCopied(std::string module, std::string device_path, std::string reason) {
  // A name holding a control byte is quoted, so the line stays one line.
  bool plain = std::none_of(device_path.begin(), device_path.end(),
                            [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  log::Debugf("Not copied by {}: {}: {}", module, plain ? device_path : Quote(device_path), reason);
  run.not_copied.push_back({std::move(module), std::move(device_path), std::move(reason)});
}

std::string EscapeBytes(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02X}", c);
    }
  }
  return out;
}

namespace {

std::string Shown(const std::string& path) {
  bool plain =
      std::none_of(path.begin(), path.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return plain ? path : Quote(path);
}

}  // namespace

void Acquisition::NoteRenamed(std::string module, std::string device_path,
                              std::string stored_name) {
  log::Debugf("Stored by {}: {} as {}", module, Shown(device_path), stored_name);
  run.renamed.push_back({std::move(module), std::move(device_path), std::move(stored_name)});
}

void Acquisition::NoteLink(std::string module, std::string device_path, std::string target) {
  run.links.push_back({std::move(module), std::move(device_path), std::move(target)});
}

void Acquisition::NoteOwnFile(std::string module, std::string device_path, std::string what) {
  log::Debugf("Not stored by {}: {} is kestrel's own ({})", module, Shown(device_path), what);
  run.kestrel_files.push_back({std::move(module), std::move(device_path), std::move(what)});
}

void Acquisition::NoteRefused(std::string module, std::string source, std::string reason) {
  log::Debugf("Refused by the phone ({}): {}: {}", module, source, Quote(reason));
  run.refused.push_back({std::move(module), std::move(source), std::move(reason)});
}

}  // namespace kestrel::acquisition
