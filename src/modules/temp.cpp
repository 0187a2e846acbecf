#include <set>

#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy_outcome.h"
#include "modules/device_listing.h"
#include "modules/folder_walk.h"
#include "modules/output_names.h"
#include "modules/tar_stream.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

constexpr std::string_view kDefaultTmpDir = "/data/local/tmp/";

// A temporary folder is copied whole, so it must be one: below a place the
// shell may write to, never such a place itself, and never "/" (an empty
// TMPDIR on the phone would otherwise copy the whole device, /proc, /sys and
// /dev included).
bool IsTemporaryFolder(std::string_view folder) {
  if (!folder.ends_with('/') || platform::CleanPath(folder) + "/" != folder) return false;
  for (std::string_view root : {"/data/", "/sdcard/", "/storage/", "/mnt/", "/cache/", "/tmp/"}) {
    if (folder.size() > root.size() && folder.starts_with(root)) return true;
  }
  return false;
}

// Everything in the device's temporary folder, below tmp/ with its path
// relative to that folder. Failures never fail the module; each is said,
// and each file not copied is noted with its reason.
class Temp : public Module {
 public:
  std::string Name() const override { return "temp"; }

  Status InitStorage(const std::string& folder) override {
    StoragePath = folder;
    return {};
  }

  Status Run(acquisition::Acquisition& acq, bool /*fast*/) override {
    log::Info("Collecting files in tmp folder...");
    if (auto s = acq.store->MakeFolder("tmp"); !s) {
      return Wrap(s.error(), "failed to create tmp folder");
    }
    std::string folder = acq.TmpDir;
    if (!IsTemporaryFolder(folder)) {
      log::Warning(fmt::format(
          "WARNING: the device's temporary folder {} is not below a known writable place; "
          "copying {} instead",
          Quote(folder), kDefaultTmpDir));
      folder = kDefaultTmpDir;
    }
    auto listed = ListForCopy(*acq.Adb, folder);
    CopyTally tally;
    if (!listed.status) {
      log::Errorf("Failed to list temp folder {}: {}", folder, listed.status.error());
      tally.AddFailure("the listing of " + folder, listed.status.error());
    }
    std::set<std::string> renamed;
    std::vector<FileToCopy> files;
    for (const auto& path : listed.paths) {
      if (path == folder) continue;
      // The phone's listing decides the names: one that is not below the
      // folder, or climbs out of tmp/, is never written.
      std::optional<std::string> name;
      if (path.starts_with(folder)) name = NameBelow("tmp", path.substr(folder.size()));
      if (!name) {
        log::Errorf("Skipping temp file with path traversal: {}", Printable(path));
        acq.NoteNotCopied("temp", path, "the path leads out of the temporary folder");
        continue;
      }
      if (std::string own = OwnFile(acq, path); !own.empty()) {
        // kestrel's own files are not the phone's evidence.
        log::Debugf("Not copying {}: {}", Printable(path), own);
        acq.NoteOwnFile("temp", path, own);
        continue;
      }
      if (auto link = listed.links.find(path); link != listed.links.end()) {
        CopyResult as_link;
        as_link.link = link->second;
        report(acq, path, *name, as_link, tally, false);
        continue;
      }
      if (listed.folders.contains(path)) {
        // Not copied: its files follow one by one, and make it; it is made
        // here only when it is empty on the device.
        log::Debugf("Skipping folder {}: its files are copied one by one", Printable(path));
        if (!listed.EmptyFolder(path)) continue;
        if (auto s = MakeFolders(*acq.store, *name); !s) {
          log::Errorf("Failed to create folder for temp folder {}: {}", Printable(path), s.error());
        }
        continue;
      }
      if (!StoredAsIs("tmp", path.substr(folder.size()), *name)) renamed.insert(path);
      files.push_back({path, *name, listed.TimeOf(path)});
    }
    // The folder is walked whole by the device's tar; a file that appeared
    // in it since the listing is stored as a listed one is.
    auto name_of = [&folder](const std::string& path) -> std::optional<std::string> {
      if (!path.starts_with(folder)) return std::nullopt;
      return NameBelow("tmp", path.substr(folder.size()));
    };
    auto copies = CopyDeviceFolders(acq, {{folder, &listed, name_of}}, files);
    for (size_t i = 0; i < files.size(); ++i) {
      report(acq, files[i].device_path, files[i].name, copies.results[i], tally,
             renamed.contains(files[i].device_path));
    }
    for (size_t i = 0; i < copies.appeared.size(); ++i) {
      const FileToCopy& f = copies.appeared[i];
      SayAppeared(Name(), f.device_path);
      std::string_view relative =
          std::string_view(f.device_path).substr(std::min(folder.size(), f.device_path.size()));
      report(acq, f.device_path, f.name, copies.appeared_results[i], tally,
             !f.name.empty() && !StoredAsIs("tmp", relative, f.name));
    }
    return tally.Outcome();
  }

 private:
  // Says what became of the copy of `path` into `name`.
  static void report(acquisition::Acquisition& acq, const std::string& path,
                     const std::string& name, const CopyResult& copied, CopyTally& tally,
                     bool renamed) {
    ReportCopy(acq, tally, {.module = "temp", .file = "temp file"}, path, name, renamed, copied);
  }
};

}  // namespace

std::unique_ptr<Module> NewTemp() { return std::make_unique<Temp>(); }

}  // namespace kestrel::modules
