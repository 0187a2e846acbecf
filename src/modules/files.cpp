#include "modules/files.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "adb/collector.h"
#include "adb/runner.h"
#include "console/progress.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/save.h"
#include "util/strings.h"

namespace kestrel::modules {

// Asks whether the device's find prints the full listing's format: any
// output means yes (63 bytes, with a real line feed inside the quotes).
const std::string kFindProbe = "find '/' -maxdepth 1 -printf '%T@ %m %s %u %g %p\n' 2> /dev/null";

std::vector<std::string> FileListingFolders(const acquisition::Acquisition& acq) {
  std::vector<std::string> folders = {"/sdcard/",
                                      "/system/",
                                      "/system_ext/",
                                      "/vendor/",
                                      "/cust/",
                                      "/product/",
                                      "/apex/",
                                      "/data/local/tmp/",
                                      "/data/media/0/",
                                      "/data/misc/radio/",
                                      "/data/vendor/secradio/",
                                      "/data/log/",
                                      "/tmp/",
                                      "/",
                                      "/data/data/"};
  if (acq.TmpDir != "/data/local/tmp/") folders.push_back(acq.TmpDir);
  if (acq.SdCard != "/sdcard/") folders.push_back(acq.SdCard);
  return folders;
}

namespace {

// Records between two hand-overs of the encoded text to the output.
constexpr size_t kRecordsPerFlush = 256;

// The files of the device, listed from seventeen start folders and written
// to files.json as they arrive. A path met again under a later start folder
// is dropped: the first start folder that reaches a file decides its record.
class Files : public Module {
 public:
  std::string Name() const override { return "files"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting list of files... This might take a while...");
    using Lister = std::function<Status(const std::string&, const adb::FileFn&)>;
    // The device's own find, in the richest form it gives (asked once).
    auto find_lister = [&]() -> Lister {
      auto probe = acq.Adb->Shell({kFindProbe}, adb::kFixedAnswerLimit);
      if (!probe.text.empty() || probe.over_limit) {
        log::Debug("Using find command to collect list of files");
        return [&](const std::string& folder, const adb::FileFn& each) {
          return acq.Adb->FindFullEach(folder, each);
        };
      }
      log::Debug("Using simple find to collect list of files");
      return [&](const std::string& folder, const adb::FileFn& each) {
        return acq.Adb->FindLimitedEach(folder, each);
      };
    };
    const bool collector = acq.Collector && acq.Collector->Usable();
    if (acq.Collector && !collector) {
      log::Warning(fmt::format("WARNING: {}; listing files with the device's find instead",
                               acq.Collector->unusable));
    }
    Lister list;
    if (collector) {
      // All the folders in one device command (below).
      log::Debug("Using collector to collect list of files");
    } else {
      list = find_lister();
    }

    // files.json is opened with the first record: a run in which the
    // device stopped answering before any record arrived leaves no file
    // that would read as a finding of nothing.
    std::unique_ptr<acquisition::Output> out;
    std::string buf;
    json::Writer w(buf, 4);
    auto flush = [&]() -> Status {
      if (!out) {
        auto created = acq.store->Create("files.json");
        if (!created) return std::unexpected(created.error());
        out = std::move(*created);
      }
      Status s = out->Write(buf);
      buf.clear();
      return s;
    };

    // The device's find is given one start folder at a time: the paths it
    // gave are remembered to drop repeats. The collector leaves out on the
    // device what earlier start folders gave, so its records are all new
    // and nothing is kept per file.
    std::unordered_set<std::string> taken;
    size_t records = 0;
    console::Progress progress("Listing files");
    Status written;  // the output's refusal ends the module
    auto keep = [&](adb::FileInfo&& f) -> Status {
      if (records == 0) w.BeginArray();
      f.WriteJson(w);
      if (++records % kRecordsPerFlush == 0) written = flush();
      progress.SetCount(records, "files");
      return written;
    };
    auto take = [&](adb::FileInfo&& f) -> Status {
      if (!taken.insert(f.Path).second) return {};
      return keep(std::move(f));
    };
    const std::vector<std::string> folders = FileListingFolders(acq);
    std::vector<Status> listed;
    if (collector) {
      // One device command for all the folders.
      std::vector<size_t> delivered(folders.size(), 0);
      listed = acq.Collector->FindEachOf(folders, [&](size_t i, adb::FileInfo&& f) {
        ++delivered[i];
        return keep(std::move(f));
      });
      // A program that never ran lists nothing: its folders are listed with
      // the device's find, as without a collector.
      std::vector<size_t> again;
      for (size_t i = 0; i < folders.size() && written; ++i) {
        if (!listed[i] && delivered[i] == 0 && adb::Collector::CannotRun(listed[i].error())) {
          acq.Collector->MarkUnusable(listed[i].error());
          again.push_back(i);
        }
      }
      if (!again.empty()) {
        log::Warning(fmt::format(
            "WARNING: {}; listing {} of {} start folders with the device's find instead",
            acq.Collector->unusable, again.size(), folders.size()));
        list = find_lister();
        // (The records of the folders the program did list are not
        // remembered: a program that stops running halfway through a run
        // is the one case where find may repeat one of their paths.)
        for (size_t i : again) {
          listed[i] = list(folders[i], take);
          if (!written) break;
        }
      }
    } else {
      for (const auto& folder : folders) {
        listed.push_back(list(folder, take));
        if (!written) break;
      }
    }
    if (!written) return written;
    std::optional<Error> cut;
    for (size_t i = 0; i < listed.size(); ++i) {
      if (listed[i]) continue;
      // A listing that ended with an error keeps what it delivered: the
      // device's find ends with status 1 whenever one folder below the start
      // could not be read, and every line it printed is true.
      log::Debugf("Listing files in {} failed: {}", folders[i], listed[i].error());
      if (adb::IsIncomplete(listed[i].error()) && !cut) cut = listed[i].error();
    }
    progress.Finish();
    log::Debugf("Listed {} files", records);

    if (records == 0) {
      if (cut) return Wrap(*cut, "the list of files is incomplete");
      // Not one folder could be listed: no finding of nothing.
      auto failed = std::find_if(listed.begin(), listed.end(),
                                 [](const Status& st) { return !st.has_value(); });
      if (!listed.empty() && std::all_of(listed.begin(), listed.end(),
                                         [](const Status& st) { return !st.has_value(); })) {
        return Wrapf(failed->error(), "no start folder could be listed ({} tried; {}: {})",
                     listed.size(), folders[failed - listed.begin()], failed->error());
      }
      return saveStringToAcquisition(acq, "files.json", "null");
    }
    w.EndArray();
    if (auto s = flush(); !s) return s;
    if (auto s = out->Close(); !s) return s;
    if (cut) return Wrap(*cut, "the list of files is incomplete");
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewFiles() { return std::make_unique<Files>(); }

}  // namespace kestrel::modules
