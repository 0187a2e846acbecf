#include "modules/intrusion_logs.h"

#include <memory>
#include <thread>

#include "console/prompt.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy_outcome.h"
#include "modules/folder_walk.h"
#include "modules/output_names.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

using namespace std::chrono_literals;

class SteadyClock : public WaitClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint until, const std::function<bool()>& cancelled) override {
    // Ctrl+C is looked at every tenth of a second.
    while (!cancelled() && Now() < until) {
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(until - Now(), 100ms));
    }
  }
};

// Both checks read the same setting: empty or "null" means the phone does
// not know Advanced Protection Mode; "1" means it is on.
Result<std::string> AapmSetting(adb::ADB& adb) {
  auto out =
      adb.Shell({"settings", "get", "secure", "advanced_protection_mode"}, adb::kFixedAnswerLimit);
  if (!out) return std::unexpected(out.status.error());
  return std::string(TrimSpace(out.text));
}

Result<bool> isAAPMCompatibleDevice(adb::ADB& adb) {
  auto v = AapmSetting(adb);
  if (!v) return std::unexpected(v.error());
  return !v->empty() && ToLower(*v) != "null";
}

Result<bool> isAAPMEnabled(adb::ADB& adb) {
  auto v = AapmSetting(adb);
  if (!v) return std::unexpected(v.error());
  return *v == "1";
}

// The paths of the folder; nothing when the listing failed or was cut (a
// part of the folder would pass for all of it), which is said.
std::optional<std::set<std::string>> listDirSet(adb::ADB& adb, const std::string& folder) {
  auto listed = adb.ListFiles(folder, adb::ListBy::kFind);
  if (!listed) {
    log::Infof("ERROR: the listing of {} failed: {}", folder, listed.error());
    return std::nullopt;
  }
  log::Debugf("IL: Polling found {} intrusion logging files on device at '{}'", listed->size(),
              folder);
  return std::set<std::string>(listed->begin(), listed->end());
}

}  // namespace

std::unique_ptr<WaitClock> NewSteadyClock() { return std::make_unique<SteadyClock>(); }

void waitForNewFiles(adb::ADB& adb, const std::function<bool()>& cancelled,
                     const std::string& folder, std::set<std::string>& known,
                     std::chrono::nanoseconds period, std::chrono::nanoseconds limit,
                     WaitClock& clock, bool known_complete) {
  const auto start = clock.Now();
  const auto deadline = start + limit;
  auto tick = start + period;
  while (true) {
    clock.SleepUntil(std::min(tick, deadline), cancelled);
    if (platform::Interrupted()) {
      // SIGTERM (or an interrupt from before the wait) ends the run, not
      // only the wait.
      log::Infof("{}: the wait for intrusion logs ends, and so does the acquisition.",
                 platform::InterruptedError());
      return;
    }
    if (cancelled()) {
      log::Info("Ctrl+C detected. Continuing acquisition...");
      return;
    }
    if (clock.Now() >= deadline) {
      log::Info("Finished waiting for intrusion logs (15 minute timeout reached).");
      return;
    }
    auto listed = listDirSet(adb, folder);
    if (!listed) {
      // Nothing is announced from a listing that failed: the next poll
      // looks again.
    } else if (!known_complete) {
      // The listing before the wait failed: the first one that succeeds
      // tells what was already there.
      known.insert(listed->begin(), listed->end());
      known_complete = true;
      log::Infof("The files already in {} are known now; new ones are announced from here on",
                 folder);
      listed->clear();
    }
    for (const auto& path : listed.value_or(std::set<std::string>{})) {
      if (known.insert(path).second) {
        log::Infof(
            "Detected new file: {}.\nIf you finished downloading logs, press Ctrl+C to continue "
            "acquisition.",
            path);
      }
    }
    // At most one tick is pending: a slow poll is not followed by a burst.
    tick += period;
    if (auto now = clock.Now(); tick <= now) tick = now + period;
  }
}

IL::IL(std::unique_ptr<WaitClock> clock)
    : DirOnDevice("/sdcard/Download/Intrusion Logging/"), clock_(std::move(clock)) {}

Status IL::InitStorage(const std::string& folder) {
  StoragePath = folder;
  return {};
}

Status IL::Run(acquisition::Acquisition& acq, bool /*fast*/) {
  if (auto s = acq.store->MakeFolder("intrusion_logs"); !s) {
    return Wrap(s.error(), "failed to create Intrusion Logging folder");
  }
  auto compatible = isAAPMCompatibleDevice(*acq.Adb);
  if (!compatible) {
    log::Debugf("Failed to check AAPM compatibility: {}", compatible.error());
    return {};
  }
  if (!*compatible) {
    log::Info("Device is not AAPM-compatible, skipping Intrusion Logging acquisition.");
    return {};
  }
  log::Info("Would you like to download Intrusion Logs from the device?");
  auto choice = choose ? choose("Intrusion Logs", {"Yes", "No"})
                       : acq.answers.Select("Intrusion Logs", {"Yes", "No"});
  if (!choice) return Failf("failed to make selection for IL option: {}", choice.error());
  if (*choice == "No") {
    log::Info("Skipping Intrusion Logging extraction...");
    return {};
  }

  // From the start of the wait until Run returns, Ctrl+C ends the wait, not
  // the program.
  std::unique_ptr<platform::InterruptTakeover> own_catch;
  std::function<bool()> cancelled;
  auto enabled = isAAPMEnabled(*acq.Adb);
  if (!enabled) log::Debugf("Failed to check AAPM enabled state: {}", enabled.error());
  if (enabled && *enabled) {
    auto snapshot = listDirSet(*acq.Adb, DirOnDevice);
    auto known = snapshot.value_or(std::set<std::string>{});
    if (auto s = acq.Adb->IL(); !s) {
      log::Errorf("Failed to launch intrusion detection activity: {}\n", s.error());
    }
    log::Info("Launched the Intrusion Logging settings page.");
    log::Info(
        "On the device: scroll down, tap 'Access Logs', then press 'Download and Decrypt' for "
        "each listed device.\n");
    log::Info(
        "Waiting for intrusion logs to be written to device. (Ctrl+C to skip waiting and "
        "continue acquisition)...");
    if (catchInterrupts) {
      cancelled = catchInterrupts();
    } else {
      own_catch = std::make_unique<platform::InterruptTakeover>();
      cancelled = [c = own_catch.get()] { return c->Caught(); };
    }
    // SIGTERM is the run's, also during the wait: it ends both.
    auto ends_wait = [cancelled] { return cancelled() || platform::Interrupted(); };
    waitForNewFiles(*acq.Adb, ends_wait, DirOnDevice, known, 2s, 15min, *clock_,
                    snapshot.has_value());
    if (platform::Interrupted()) {
      return Failf("{}: the wait for intrusion logs was ended before the files were copied",
                   platform::InterruptedError());
    }
  } else {
    log::Debug(
        "AAPM is disabled, skipping activity launch and new file watcher (pulling existing files "
        "only).");
  }

  auto listed = ListForCopy(*acq.Adb, DirOnDevice);
  CopyTally tally;
  if (!listed.status) {
    log::Errorf("Failed to list {}: {}", DirOnDevice, listed.status.error());
    tally.AddFailure("the listing of " + DirOnDevice, listed.status.error());
  }
  if (listed.paths.empty()) {
    if (listed.status) log::Info("No files found in " + DirOnDevice);
    return tally.Outcome();
  }
  size_t copied = pullAll(acq, listed, tally);
  log::Infof("Downloaded {} Instrusion Logging files from the phone.", copied);
  log::Info("Intrusion Logging acquisition is completed; continuing with acquisition ...");
  return tally.Outcome();
}

size_t IL::pullAll(acquisition::Acquisition& acq, const DeviceListing& listed, CopyTally& tally) {
  std::vector<FileToCopy> files;
  std::set<std::string> renamed;
  auto name_of = [this](const std::string& path) -> std::optional<std::string> {
    if (!path.starts_with(DirOnDevice)) return std::nullopt;
    std::string_view rel = std::string_view(path).substr(DirOnDevice.size());
    if (rel.starts_with('/')) rel.remove_prefix(1);
    return NameBelow("intrusion_logs", rel);
  };
  for (const auto& path : listed.paths) {
    if (path == DirOnDevice) continue;
    std::optional<std::string> name = name_of(path);
    if (!name) {
      log::Errorf("Skipping IL file with path traversal: {}", Printable(path));
      acq.NoteNotCopied("intrusion_logs", path,
                        "the path leads out of the Intrusion Logging folder");
      continue;
    }
    if (auto link = listed.links.find(path); link != listed.links.end()) {
      CopyResult as_link;
      as_link.link = link->second;
      NoteCopyFacts(acq, "intrusion_logs", path, *name, false, as_link);
      continue;
    }
    if (listed.folders.contains(path)) {
      // Not copied: its files follow one by one, and make it; it is made
      // here only when it is empty on the device.
      log::Debugf("Skipping folder {}: its files are copied one by one", Printable(path));
      if (!listed.EmptyFolder(path)) continue;
      if (auto s = MakeFolders(*acq.store, *name); !s) {
        log::Errorf("Failed to create folders for IL file {}: {}\n",
                    platform::JoinPath(StoragePath, *name), s.error());
      }
      continue;
    }
    std::string_view rel = std::string_view(path).substr(DirOnDevice.size());
    if (!StoredAsIs("intrusion_logs", rel, *name)) renamed.insert(path);
    files.push_back({path, *name, listed.TimeOf(path)});
  }
  // The folder is walked whole by the device's tar; a file that appeared in
  // it since the listing is stored as a listed one is.
  auto copies = CopyDeviceFolders(acq, {{DirOnDevice, &listed, name_of}}, files);
  std::vector<CopyResult>& results = copies.results;
  for (size_t i = 0; i < copies.appeared.size(); ++i) {
    FileToCopy& f = copies.appeared[i];
    SayAppeared("intrusion_logs", f.device_path);
    std::string_view rel = std::string_view(f.device_path).substr(DirOnDevice.size());
    if (!f.name.empty() && !StoredAsIs("intrusion_logs", rel, f.name)) {
      renamed.insert(f.device_path);
    }
    files.push_back(std::move(f));
    results.push_back(std::move(copies.appeared_results[i]));
  }
  const CopyWords words{.module = "intrusion_logs", .file = "IL file"};
  size_t copied_files = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i].device_path;
    if (ReportCopy(acq, tally, words, path, files[i].name, renamed.contains(path), results[i])) {
      ++copied_files;
    }
  }
  return copied_files;
}

std::unique_ptr<Module> NewIL() { return std::make_unique<IL>(NewSteadyClock()); }

}  // namespace kestrel::modules
