// The phone's shared storage (/sdcard/, with /sdcard/Android/data/ where the
// shell can read it), copied at the examiner's request under sdcard/ with the
// phone's modification times, as tar streams. The question comes with the
// size the phone gives for the folder (one device command); its default is
// No. Every listed file that is not copied is named in run.json.

#include "console/prompt.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy_outcome.h"
#include "modules/device_listing.h"
#include "modules/output_names.h"
#include "modules/tar_stream.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// The size in KiB from `du -sk FOLDER` output, if it reads as one.
std::optional<uint64_t> SizeKiB(std::string_view text) {
  auto fields = Fields(text);
  if (fields.empty()) return std::nullopt;
  return ParseDecimal<uint64_t>(fields[0]);
}

class SharedStorage : public Module {
 public:
  std::string Name() const override { return "shared_storage"; }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    std::string folder = acq.SdCard.empty() ? "/sdcard/" : acq.SdCard;
    auto du = acq.Adb->Shell({"du", "-sk", adb::shellQuote(folder), "2>/dev/null"});
    if (auto kib = SizeKiB(du.text); kib) {
      log::Infof("The phone's shared storage ({}) holds about {}", Printable(folder),
                 adb::ShownSize(*kib * 1024));
    } else {
      log::Infof("The size of the phone's shared storage ({}) could not be read",
                 Printable(folder));
    }
    log::Info("Would you like to copy the phone's shared storage (photos, downloads, documents)?");
    auto answer = acq.answers.Select("Shared storage", {"Yes", "No"}, 1);
    if (!answer) {
      // Nothing more to read: the default stands.
      if (answer.error().message() != "end of input") {
        return Wrap(answer.error(), "failed to make selection for shared storage option");
      }
      log::Info("No answer (end of input): the shared storage is not copied");
      return {};
    }
    if (*answer != "Yes") return {};

    log::Info("Copying the phone's shared storage. This might take a while...");
    if (auto s = acq.store->MakeFolder("sdcard"); !s) {
      return Wrap(s.error(), "failed to create sdcard folder");
    }
    auto listed = ListForCopy(*acq.Adb, folder);
    if (!listed.status) {
      log::Errorf("Failed to list shared storage {}: {}", Printable(folder), listed.status.error());
    }
    std::vector<FileToCopy> files;
    for (const auto& path : listed.paths) {
      if (path == folder) continue;
      std::optional<std::string> name;
      if (path.starts_with(folder)) name = NameBelow("sdcard", path.substr(folder.size()));
      if (!name) {
        acq.NoteNotCopied(Name(), path, "the path leads out of the shared storage folder");
        continue;
      }
      if (listed.folders.contains(path)) {
        if (auto s = MakeFolders(*acq.store, *name); !s) {
          log::Errorf("Failed to create folder for {}: {}", Printable(path), s.error());
        }
        continue;
      }
      files.push_back({path, *name, listed.TimeOf(path)});
    }
    auto results = CopyDeviceFiles(acq, files);
    size_t failed = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      if (results[i]) continue;
      ++failed;
      acq.NoteNotCopied(Name(), files[i].device_path, NotCopiedReason(results[i]));
    }
    log::Infof("Copied {} of {} files of the shared storage", files.size() - failed, files.size());
    if (!listed.status)
      return Wrap(listed.status.error(), "the listing of {} was cut short", folder);
    return {};
  }
};

}  // namespace

std::unique_ptr<Module> NewSharedStorage() { return std::make_unique<SharedStorage>(); }

}  // namespace kestrel::modules
