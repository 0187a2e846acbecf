#include "modules/packages.h"

#include <sys/stat.h>

#include "console/progress.h"
#include "console/prompt.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/copy.h"
#include "modules/save.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {
namespace {

// A relative path that stays below the folder it is joined to.
bool IsLocal(std::string_view path) {
  if (path.empty() || path.starts_with('/')) return false;
  std::string clean = platform::CleanPath(path);
  return clean != ".." && !clean.starts_with("../");
}

std::string BaseName(const std::string& name, const std::string& suffix) {
  return name + suffix + ".apk";
}

// Tries of numbered names before giving up (a folder whose entries cannot be
// examined must not make the search endless).
constexpr int kMaxCounter = 100000;

}  // namespace

Status Packages::InitStorage(const std::string& folder) {
  StoragePath = folder;
  ApksPath = folder.empty() ? std::string() : platform::JoinPath(folder, "apks");
  return {};
}

Result<std::string> Packages::extractFileName(const std::string& path) {
  constexpr std::string_view kMark = "==/";
  size_t first = path.find(kMark);
  if (first == std::string::npos) return std::string();
  size_t start = first + kMark.size();
  size_t next = path.find(kMark, start);
  std::string part = path.substr(start, next == std::string::npos ? next : next - start);
  if (auto apk = part.find(".apk"); apk != std::string::npos) part.erase(apk, 4);
  if (part.empty()) return std::string();
  if (!IsLocal(part)) return Failf("non-local APK path component: {}", Quote(part));
  return "_" + part;
}

Result<std::string> Packages::getPathToLocalCopy(const std::string& name,
                                                 const std::string& path) const {
  auto suffix = extractFileName(path);
  if (!suffix) return std::unexpected(suffix.error());
  std::string base = BaseName(name, *suffix);
  if (!IsLocal(base)) return Failf("non-local APK basename: {}", Quote(base));
  std::string candidate = platform::JoinPath(ApksPath, base);
  for (int counter = 1;; ++counter) {
    auto st = platform::Lstat(candidate);
    // Only a name that certainly does not exist is taken; a status that
    // cannot be read counts as taken.
    if (!st && st.error().IsNotFound()) return candidate;
    if (counter > kMaxCounter) return Failf("no free file name for {}", Quote(base));
    candidate = platform::JoinPath(ApksPath, fmt::format("{}{}_{}.apk", name, *suffix, counter));
  }
}

Result<std::string> Packages::freeLocalName(const std::string& name, const std::string& path,
                                            std::set<std::string>& assigned) const {
  auto suffix = extractFileName(path);
  if (!suffix) return std::unexpected(suffix.error());
  std::string base = BaseName(name, *suffix);
  if (!IsLocal(base)) return Failf("non-local APK basename: {}", Quote(base));
  std::string candidate = base;
  for (int counter = 1;; ++counter) {
    auto st = platform::Lstat(platform::JoinPath(ApksPath, candidate));
    // Only a name that certainly does not exist, and that no other copy of
    // this run takes, is taken.
    if (!st && st.error().IsNotFound() && assigned.insert(candidate).second) {
      return "apks/" + candidate;
    }
    if (counter > kMaxCounter) return Failf("no free file name for {}", Quote(base));
    candidate = fmt::format("{}{}_{}.apk", name, *suffix, counter);
  }
}

Result<std::string> Packages::generateZipPath(const std::string& name,
                                              const std::string& path) const {
  auto suffix = extractFileName(path);
  if (!suffix) return std::unexpected(suffix.error());
  std::string base = BaseName(name, *suffix);
  if (!IsLocal(base)) return Failf("non-local zip entry basename: {}", Quote(base));
  return "apks/" + base;
}

Result<std::string> Packages::streamedEntry(const std::string& name, const std::string& path) {
  auto entry = generateZipPath(name, path);
  if (!entry) return entry;
  // Two files of one package can give the same name (a base APK and its
  // splits in one folder); a second entry of that name would hide the first
  // one when the archive is unpacked, so the next takes a counter as in the
  // folder.
  if (!streamedEntries.insert(*entry).second) {
    std::string stem = entry->substr(0, entry->size() - 4);
    for (int counter = 1;; ++counter) {
      std::string candidate = fmt::format("{}_{}.apk", stem, counter);
      if (streamedEntries.insert(candidate).second) {
        *entry = candidate;
        break;
      }
    }
  }
  return entry;
}

Status Packages::processAPKStreaming(const std::string& name, adb::PackageFile& file,
                                     acquisition::Acquisition& acq) {
  auto entry = streamedEntry(name, file.Path);
  if (!entry) {
    log::Errorf("Skipping APK with unsafe path {}: {}", Quote(file.Path), entry.error());
    file.Error = entry.error().message();
    return {};
  }
  return streamAPK(file, *entry, acq);
}

Status Packages::streamAPK(adb::PackageFile& file, const std::string& entry,
                           acquisition::Acquisition& acq) {
  log::Debugf("Skipping certificate check for encrypted output: {}", file.Path);
  if (auto s = acq.StreamAPKToZip(file.Path, entry); !s) {
    file.Error = fmt::format("Failed to stream to encrypted archive: {}", s.error());
    return s;
  }
  log::Debugf("Streamed {} directly to encrypted archive as {}", file.Path, entry);
  return {};
}

void Packages::processAPK(const std::string& name, adb::PackageFile& file, bool remove_trusted,
                          acquisition::Acquisition& acq) {
  auto local = getPathToLocalCopy(name, file.Path);
  if (!local) {
    log::Errorf("Skipping APK with unsafe path {}: {}", Quote(file.Path), local.error());
    file.Error = local.error().message();
    return;
  }
  // The copy is one of the run's own files: reserved through the store, so
  // that the hash list, secure storage and clean-up cover it.
  auto reserved = acq.store->LocalPath("apks/" + local->substr(local->rfind('/') + 1));
  if (!reserved) {
    log::Errorf("Skipping APK {}: {}", Quote(file.Path), reserved.error());
    file.Error = reserved.error().message();
    return;
  }
  *local = *reserved;
  std::string stored = "apks/" + local->substr(local->rfind('/') + 1);
  auto pulled = acq.Adb->Pull(file.Path, *local);
  if (!pulled) {
    // adb may print its reason on a stream that was not kept; the error
    // itself then says why, so a failed copy never reads as a stored one.
    std::string text(TrimSpace(pulled.text));
    file.Error = text.empty() ? pulled.status.error().message() : text;
    // What an interrupted adb left is kept, but never under the name of a
    // whole copy.
    if (auto st = platform::Lstat(*local); st && S_ISREG(st->st_mode)) {
      std::string partial = *local + ".partial";
      if (platform::RenameNoReplace(*local, partial)) {
        file.Error += fmt::format(" ({} bytes kept as {})", st->st_size, partial);
        // Still the run's own file: hashed, packed and removed like the rest.
        acq.store->Adopt(stored + ".partial");
      }
    }
    log::Errorf("Failed to download APK {}: {}", file.Path, file.Error);
    acq.NoteNotCopied("packages", file.Path, file.Error);
    return;
  }
  log::Debugf("Downloaded {} to {}", file.Path, *local);
  checkCertificate(file, *local, remove_trusted);
}

void Packages::checkCertificate(adb::PackageFile& file, const std::string& local,
                                bool remove_trusted) {
  apk::CertificateResult r = apk::VerifyCertificate(local);
  if (!r.certificate) {
    log::Debugf("Couldn't parse certificate for app {}", local);
    file.CertificateError = r.error ? r.error->message() : "no certificate found";
    file.VerifiedCertificate = false;
    return;
  }
  file.Certificate = *r.certificate;
  file.VerifiedCertificate = false;
  if (r.error) {
    file.CertificateError = r.error->message();
    return;
  }
  file.CertificateError.clear();
  file.VerifiedCertificate = true;
  if (!trusted(file.Certificate)) return;
  file.TrustedCertificate = true;
  if (remove_trusted) {
    log::Debugf("Trusted APK removed: {} - {}", local, file.SHA256);
    (void)platform::RemoveAll(local);
  }
}

Status Packages::Run(acquisition::Acquisition& acq, bool fast) {
  // The folder for the copies, as the folder store's other sub-folders are
  // made: in Run, through the store (the archive needs none).
  if (auto s = acq.store->MakeFolder("apks"); !s) {
    return Wrap(s.error(), "failed to create apks folder");
  }
  log::Info("Collecting information on installed apps. This might take a while...");
  auto packages = adb::GetPackages(*acq.Adb, fast);
  if (!packages) {
    return Wrap(packages.error(), "failed to retrieve list of installed packages");
  }
  log::Infof("Found a total of {} installed packages", packages->size());

  log::Info("Would you like to download copies of all apps or only non-system ones?");
  // A question without an answer copies no APK, but the package list is
  // still stored before the module reports the failure.
  Status unanswered;
  auto download =
      console::Select("Download", {"All", "Only non-system packages", "Do not download any"});
  if (!download) {
    unanswered = Wrap(download.error(), "failed to make selection for download option");
  }

  bool remove_trusted = false;
  if (download && *download != "Do not download any" && !acq.Streaming()) {
    log::Info(
        "Would you like to remove copies of apps signed with a trusted certificate to limit "
        "the size of the output folder?");
    auto remove = console::Select("Remove", {"Yes", "No"});
    if (!remove) {
      unanswered = Wrap(remove.error(), "failed to make selection for remove option");
    }
    remove_trusted = remove && *remove == "Yes";
  }

  if (unanswered && *download != "Do not download any") {
    bool all = *download == "All";
    uint64_t done = 0;
    console::Progress progress("APK files");
    // Every selected APK file travels in one tar stream (in batches), each
    // unpacked into its output as it arrives; what the stream does not
    // settle is copied alone as before.
    struct Wanted {
      std::string package;
      adb::PackageFile* file;
    };
    std::vector<Wanted> wanted;
    std::vector<FileToCopy> files;
    std::set<std::string> assigned;
    for (auto& p : *packages) {
      // A package not known to be a system one is copied.
      if (!all && p.System.value_or(false)) continue;
      log::Debugf("Found Android package: {}", p.Name);
      for (auto& file : p.Files) {
        auto name = acq.Streaming() ? streamedEntry(p.Name, file.Path)
                                    : freeLocalName(p.Name, file.Path, assigned);
        if (!name) {
          log::Errorf("Skipping APK with unsafe path {}: {}", Quote(file.Path), name.error());
          file.Error = name.error().message();
          continue;
        }
        wanted.push_back({p.Name, &file});
        files.push_back({file.Path, *name});
      }
    }
    auto streamed = StreamDeviceFiles(acq, files, acquisition::kMaxPullMemory);
    std::set<size_t> alone(streamed.alone.begin(), streamed.alone.end());
    for (size_t i = 0; i < files.size(); ++i) {
      progress.SetCount(done++, "APK files", files.size());
      adb::PackageFile& file = *wanted[i].file;
      if (alone.contains(i)) {
        if (!acq.Streaming()) {
          processAPK(wanted[i].package, file, remove_trusted, acq);
        } else if (auto s = streamAPK(file, files[i].name, acq); !s) {
          log::Errorf("Failed to process APK {}: {}", file.Path, s.error());
          acq.NoteNotCopied("packages", file.Path, s.error().message());
        }
        continue;
      }
      const CopyResult& r = streamed.results[i];
      if (r) {
        if (acq.Streaming()) {
          log::Debugf("Streamed {} directly to encrypted archive as {}", file.Path, files[i].name);
        } else {
          std::string local = platform::JoinPath(StoragePath, files[i].name);
          log::Debugf("Downloaded {} to {}", file.Path, local);
          checkCertificate(file, local, remove_trusted);
        }
        continue;
      }
      std::string why = r.status.error().message();
      if (!r.kept_as.empty()) {
        why +=
            fmt::format(" ({} bytes kept as {})", r.bytes,
                        acq.Streaming() ? r.kept_as : platform::JoinPath(StoragePath, r.kept_as));
      } else if (r.stored) {
        why += fmt::format(" ({} bytes kept)", r.bytes);
      }
      if (acq.Streaming()) {
        file.Error = "Failed to stream to encrypted archive: " + why;
        log::Errorf("Failed to process APK {}: {}", file.Path, why);
      } else {
        file.Error = why;
        log::Errorf("Failed to download APK {}: {}", file.Path, why);
      }
      acq.NoteNotCopied("packages", file.Path, why);
    }
  }

  Status saved = saveDataToAcquisition(
      acq, "packages.json", [&](json::Writer& w, const std::function<Status()>& flush) -> Status {
        w.BeginArray();
        for (const auto& p : *packages) {
          adb::WritePackage(w, p);
          if (auto s = flush(); !s) return s;
        }
        w.EndArray();
        return {};
      });
  if (!saved) return saved;
  return unanswered;
}

std::unique_ptr<Module> NewPackages() { return std::make_unique<Packages>(); }

}  // namespace kestrel::modules
