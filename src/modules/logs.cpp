#include <algorithm>
#include <list>
#include <map>

#include "adb/runner.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy_outcome.h"
#include "modules/device_listing.h"
#include "modules/folder_walk.h"
#include "modules/output_names.h"
#include "modules/single_copy.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

constexpr std::string_view kKernelStream = "/proc/kmsg";
// The fixed files lead the work list.
constexpr size_t kFixedFiles = 4;
// Fixed files that are read with cat one by one: their size on the phone
// says 0 whatever they hold, so they cannot travel in a tar stream.
constexpr std::string_view kReadAlone[] = {"/proc/last_kmsg", "/sys/fs/pstore/console-ramoops"};

bool ReadAlone(std::string_view path) {
  return std::find(std::begin(kReadAlone), std::end(kReadAlone), path) != std::end(kReadAlone);
}

// Which of the files read alone exist, asked in one device command that
// prints one word per file; nothing when the answer is not that (a failed
// or cut command, a shell that did not run it): each file is then read and
// the device asked why when that fails, as for any file.
std::optional<std::map<std::string, bool, std::less<>>> Existing(adb::ADB& adb) {
  std::string line;
  for (std::string_view path : kReadAlone) {
    if (!line.empty()) line += "; ";
    line +=
        fmt::format("if [ -e {} ]; then echo present; else echo absent; fi", adb::shellQuote(path));
  }
  auto out = adb.Shell({line}, 4096);
  auto unusable = [](const std::string& why) {
    log::Debugf("Could not tell which kernel log files exist ({}); reading each", why);
    return std::nullopt;
  };
  if (!out) return unusable(out.status.error().message());
  auto words = Split(out.text, '\n');
  if (words.size() != std::size(kReadAlone)) {
    return unusable(fmt::format("the answer was {}", Quote(out.text.substr(0, 200))));
  }
  std::map<std::string, bool, std::less<>> exists;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] != "present" && words[i] != "absent") {
      return unusable(fmt::format("the answer was {}", Quote(out.text.substr(0, 200))));
    }
    exists.emplace(std::string(kReadAlone[i]), words[i] == "present");
  }
  return exists;
}

// System log files: four fixed files, then whatever lies in three log
// folders, each stored under logs/ followed by its device path. A copy that
// fails is logged for that file alone; files the shell user may not read are
// said at DEBUG only (on most phones that is every kernel log).
class Logs : public Module {
 public:
  std::string Name() const override { return "logs"; }

  Status InitStorage(const std::string& folder) override {
    StoragePath = folder;
    return {};
  }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting system logs...");
    // Made through the store, so that an archive run writes nothing here.
    if (auto s = acq.store->MakeFolder("logs"); !s) {
      return Wrap(s.error(), "failed to create logs folder");
    }
    std::vector<std::string> work = {"/data/system/uiderrors.txt", std::string(kKernelStream),
                                     "/proc/last_kmsg", "/sys/fs/pstore/console-ramoops"};
    std::set<std::string> folders;
    std::map<std::string, acquisition::ModTime> times;
    std::map<std::string, std::string> links;
    // Each listed folder is walked whole by the device's tar; a file that
    // appeared in it since the listing is stored as a listed one is.
    std::list<DeviceListing> listings;
    std::vector<FolderToCopy> walked;
    CopyTally tally;
    for (const char* folder : {"/data/anr/", "/data/log/", "/sdcard/log/"}) {
      auto& listed = listings.emplace_back(ListForCopy(*acq.Adb, folder));
      if (!listed.status) {
        log::Errorf("Failed to list log folder {}: {}", folder, listed.status.error());
        tally.AddFailure(fmt::format("the listing of {}", folder), listed.status.error());
      }
      if (listed.paths.empty()) continue;
      walked.push_back(
          {folder, &listed, [](const std::string& path) { return NameBelow("logs", path); }});
      std::vector<std::string> shown;
      for (const auto& p : listed.paths) shown.push_back(Printable(p));
      log::Debugf("Files in {}: [{}]", folder, fmt::join(shown, " "));
      for (auto& path : listed.paths) {
        // A path the phone lists outside the folder it was asked about is
        // not one of its files.
        if (!path.starts_with(folder) && path + "/" != folder) {
          log::Errorf("Skipping log file with path traversal: {}", Printable(path));
          acq.NoteNotCopied("logs", path, "listed outside the folder " + std::string(folder));
          continue;
        }
        work.push_back(path);
      }
      for (const auto& f : listed.folders) {
        // A folder with files below it is made by their copies.
        if (listed.EmptyFolder(f)) folders.insert(f);
      }
      for (const auto& f : listed.folders) listed_folders_.insert(f);
      times.insert(listed.times.begin(), listed.times.end());
      links.insert(listed.links.begin(), listed.links.end());
    }

    // The kernel's and pstore's files are read one by one, those that
    // exist; uiderrors.txt and the files of the listed folders travel as
    // one stream.
    auto exists = Existing(*acq.Adb);
    std::vector<FileToCopy> listed;
    for (size_t k = 0; k < work.size(); ++k) {
      const std::string& path = work[k];
      if (path == kKernelStream) {
        takeKernelLog(acq);
        continue;
      }
      auto name = NameBelow("logs", path);
      if (!name) {
        log::Errorf("Skipping log file with path traversal: {}", Printable(path));
        acq.NoteNotCopied("logs", path, "the path leads out of the logs folder");
        continue;
      }
      if (auto link = links.find(path); link != links.end()) {
        CopyResult as_link;
        as_link.link = link->second;
        report(acq, path, *name, as_link, tally);
        continue;
      }
      if (listed_folders_.contains(path)) {
        // A folder is not copied: its files are listed and copied one by
        // one (pulling it whole first would nest a second copy of each
        // sub-folder inside itself). It is made here only when it is empty
        // on the device; otherwise its files' copies make it.
        log::Debugf("Skipping folder {}: its files are copied one by one", Printable(path));
        if (!folders.contains(path)) continue;
        if (auto s = MakeFolders(*acq.store, *name); !s) {
          log::Errorf("Failed to create folders for logs {}: {}\n",
                      platform::JoinPath(StoragePath, *name) + "/", s.error());
        }
        continue;
      }
      if (k < kFixedFiles && ReadAlone(path)) {
        if (exists && !exists->at(path)) {
          // Said and noted as a failed copy of a missing file is.
          CopyResult missing;
          missing.status = Fail("No such file or directory");
          missing.refused = true;
          report(acq, path, *name, missing, tally);
        } else {
          report(acq, path, *name, CopyDeviceFile(acq, path, *name), tally);
        }
      } else {
        auto t = times.find(path);
        listed.push_back({path, *name, t != times.end() ? std::optional(t->second) : std::nullopt});
      }
    }
    auto copies = CopyDeviceFolders(acq, walked, listed);
    for (size_t i = 0; i < listed.size(); ++i) {
      report(acq, listed[i].device_path, listed[i].name, copies.results[i], tally);
    }
    for (size_t i = 0; i < copies.appeared.size(); ++i) {
      const FileToCopy& f = copies.appeared[i];
      SayAppeared("logs", f.device_path);
      report(acq, f.device_path, f.name, copies.appeared_results[i], tally);
    }
    if (auto failure = kernel_log_failure_; failure) {
      tally.AddFailure("dmesg", *failure);
    }
    return tally.Outcome();
  }

 private:
  // The folders of the listings (made only when empty on the device).
  std::set<std::string> listed_folders_;
  // A kernel log cut short: the module's failure.
  std::optional<Error> kernel_log_failure_;

  // Says what became of the copy of `path` into `name`.
  void report(acquisition::Acquisition& acq, const std::string& path, const std::string& name,
              const CopyResult& copied, CopyTally& tally) {
    const CopyWords words{.module = "logs",
                          .file = "log file",
                          .entry = "log",
                          .folder = StoragePath,
                          .streamed_as = false,
                          .denied_quietly = true};
    ReportCopy(acq, tally, words, path, name, !StoredAsIs("logs", path, name), copied);
  }

  // The kernel's message stream is not read: reading /proc/kmsg takes the
  // messages away from the phone's own logger and waits for new ones without
  // end. The kernel's log buffer is read with dmesg instead, which prints
  // what is there and ends.
  void takeKernelLog(acquisition::Acquisition& acq) {
    const std::string why =
        "reading it would consume the kernel's messages and wait for new ones; the kernel log "
        "is taken with dmesg as logs/dmesg.txt";
    log::Debugf("Not reading {}: {}", kKernelStream, why);
    acq.NoteNotCopied("logs", std::string(kKernelStream), why);
    // The output (and the file) is made with the first byte, so a refused
    // dmesg leaves nothing.
    LazyOutput out(*acq.store, "logs/dmesg.txt");
    Status s = acq.Adb->ShellTo({"dmesg"}, &out);
    if (auto closed = out.Close(); s && !closed) s = closed;
    if (s && out.bytes() > 0) return;
    if (s) {
      log::Debug("dmesg printed nothing: no kernel log was taken");
    } else if (out.bytes() > 0) {
      log::Errorf("Failed to read the kernel log with dmesg: {}", s.error());
      kernel_log_failure_ = s.error();
      acq.NoteNotCopied(
          "logs", "dmesg",
          fmt::format("incomplete, {} bytes kept: {}", out.bytes(), s.error().message()));
    } else {
      log::Debugf("The kernel log could not be read with dmesg: {}", s.error());
    }
  }
};

}  // namespace

std::unique_ptr<Module> NewLogs() { return std::make_unique<Logs>(); }

}  // namespace kestrel::modules
