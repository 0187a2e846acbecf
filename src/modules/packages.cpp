#include "modules/packages.h"

#include <map>
#include <optional>

#include "archive/entry_name.h"
#include "console/progress.h"
#include "console/prompt.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "modules/all.h"
#include "modules/apk_check.h"
#include "modules/copy_outcome.h"
#include "modules/finished_outputs.h"
#include "modules/output_names.h"
#include "modules/save.h"
#include "modules/tar_stream.h"
#include "modules/users.h"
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

// Tries of numbered names before giving up: each try is a name that exists
// already, so the search ends however the folder looks.
constexpr int kMaxCounter = 100000;

// The longest file name (one path segment) given to a copy, in bytes: the
// file systems an acquisition lands on hold 255, and the store adds to a
// name while the copy is written (".partial") or when an earlier file of
// that name is set aside (".before-" and a tag).
constexpr size_t kMaxSegment = 200;

// Bytes of the digest that keep a shortened segment apart from the others
// that share its beginning.
constexpr size_t kDigestDigits = 16;

// `segment` when a file system can hold it; otherwise its first bytes (never
// a UTF-8 sequence cut in two), "~", the first digits of its SHA-256 and
// its ".apk" ending, kMaxSegment bytes at most. Different long segments stay
// different, and the beginning still names the package.
std::string ShortSegment(std::string_view segment) {
  if (segment.size() <= kMaxSegment) return std::string(segment);
  std::string_view ending = segment.ends_with(".apk") ? ".apk" : "";
  crypto::Sha256 digest;
  digest.Update(segment);
  std::string tail = "~" + digest.HexDigest().substr(0, kDigestDigits) + std::string(ending);
  size_t keep = kMaxSegment - tail.size();
  // Back to the first byte of a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(segment[keep]) & 0xC0) == 0x80) --keep;
  return std::string(segment.substr(0, keep)) + tail;
}

// `name` with every segment a file system cannot hold shortened.
std::string ShortName(std::string_view name) {
  std::string out;
  for (size_t at = 0;;) {
    size_t slash = name.find('/', at);
    out += ShortSegment(name.substr(at, slash == std::string_view::npos ? slash : slash - at));
    if (slash == std::string_view::npos) return out;
    out += '/';
    at = slash + 1;
  }
}

}  // namespace

Status Packages::InitStorage(const std::string& folder) {
  StoragePath = folder;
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

Result<std::string> Packages::outputName(const std::string& name, const std::string& path,
                                         const acquisition::Store& store,
                                         AssignedNames& assigned, bool* shortened) const {
  auto suffix = extractFileName(path);
  if (!suffix) return std::unexpected(suffix.error());
  std::string base = BaseName(name, *suffix);
  if (!IsLocal(base)) {
    if (store.Streaming()) return Failf("non-local zip entry basename: {}", Quote(base));
    return Failf("non-local APK basename: {}", Quote(base));
  }
  // Two files of one package can give the same name (a base APK and its
  // splits in one folder), and a file of an earlier run may hold it: the
  // next free name takes a counter. A name too long for a file name is
  // shortened first (in the archive too, which is unpacked onto one), so
  // the search looks only at names that can exist.
  // A name that no output may have (a NUL byte, a backslash) is refused
  // before a look-up could mistake it for another.
  if (auto s = archive::validateZipEntryName("apks/" + base); !s) {
    return Wrap(s.error(), "unusable APK basename {}", Quote(base));
  }
  // Names below `next` were given or found taken earlier in this run.
  int& next = assigned.next[base];
  for (int counter = next;; ++counter) {
    if (counter > kMaxCounter) return Failf("no free file name for {}", Quote(base));
    std::string candidate =
        counter == 0 ? "apks/" + base : fmt::format("apks/{}{}_{}.apk", name, *suffix, counter);
    std::string stored = ShortName(candidate);
    auto taken = store.Taken(stored);
    if (!taken) return Wrap(taken.error(), "cannot tell whether {} is free", Quote(stored));
    if (!*taken && assigned.names.insert(stored).second) {
      next = counter + 1;
      if (shortened != nullptr) *shortened = stored != candidate;
      return stored;
    }
  }
}

bool Packages::applyVerdict(adb::PackageFile& file, const apk::CertificateResult& r,
                            const std::string& shown) {
  if (!r.certificate) {
    log::Debugf("Couldn't parse certificate for app {}", shown);
    file.CertificateError = r.error ? r.error->message() : "no certificate found";
    file.VerifiedCertificate = false;
    return false;
  }
  file.Certificate = *r.certificate;
  file.VerifiedCertificate = false;
  if (r.error) {
    file.CertificateError = r.error->message();
    return false;
  }
  file.CertificateError.clear();
  file.VerifiedCertificate = true;
  if (!trusted(file.Certificate)) return false;
  file.TrustedCertificate = true;
  return true;
}

void Packages::checkCertificate(adb::PackageFile& file, acquisition::Store& store,
                                const std::string& stored, bool remove_trusted) {
  auto local = store.StoredPath(stored);
  if (!local) {
    file.CertificateError = local.error().message();
    file.VerifiedCertificate = false;
    return;
  }
  if (applyVerdict(file, apk::VerifyCertificate(*local), *local) && remove_trusted) {
    if (auto removed = store.Remove(stored); removed) {
      log::Debugf("Trusted APK removed: {} - {}", *local, file.SHA256);
    } else {
      log::Errorf("ERROR: the trusted APK {} could not be removed: {}", *local, removed.error());
    }
  }
}

void Packages::report(acquisition::Acquisition& acq, adb::PackageFile& file,
                      const std::string& name, const CopyResult& r, bool remove_trusted) {
  // The archive cannot be read back: its copies were checked as they passed.
  bool streaming = acq.Streaming();
  if (r) {
    if (streaming) {
      log::Debugf("Streamed {} directly to encrypted archive as {}", file.Path, name);
      const apk::CertificateResult* verdict = tap_ ? tap_->Verdict(name) : nullptr;
      if (verdict != nullptr) {
        (void)applyVerdict(file, *verdict, name);
      } else {
        file.CertificateError = "the copy was not checked as it passed into the archive";
      }
    } else {
      log::Debugf("Downloaded {} to {}", file.Path, platform::JoinPath(StoragePath, name));
      checkCertificate(file, *acq.store, name, remove_trusted);
    }
    return;
  }
  std::string why = r.status.error().message();
  if (!r.kept_as.empty()) {
    why += fmt::format(" ({} bytes kept as {})", r.bytes,
                       streaming ? r.kept_as : platform::JoinPath(StoragePath, r.kept_as));
  } else if (r.stored) {
    why += fmt::format(" ({} bytes kept)", r.bytes);
  }
  if (streaming) {
    file.Error = "Failed to stream to encrypted archive: " + why;
    log::Errorf("Failed to process APK {}: {}", file.Path, why);
  } else {
    file.Error = why;
    log::Errorf("Failed to download APK {}: {}", file.Path, why);
  }
  acq.NoteNotCopied("packages", file.Path, why);
}

namespace {

// The examiner's answers on copying the APK files.
struct CopyChoice {
  bool copy = false;  // some APK files are to be copied
  // System packages' files too, or not.
  Packages::ApksOf apks_of = Packages::ApksOf::kNonSystemPackages;
  bool remove_trusted = false;  // drop copies signed with a trusted certificate
  Status unanswered;            // a question that got no answer
};

CopyChoice AskCopyChoice(acquisition::Acquisition& acq) {
  CopyChoice choice;
  log::Info("Would you like to download copies of all apps or only non-system ones?");
  auto download =
      acq.answers.Select("Download", {"All", "Only non-system packages", "Do not download any"});
  if (!download) {
    choice.unanswered = Wrap(download.error(), "failed to make selection for download option");
    return choice;
  }
  // The archive can neither be read back nor take back an entry: its copies
  // are not checked, so none is removed and the question is not asked.
  if (*download != "Do not download any" && !acq.Streaming()) {
    log::Info(
        "Would you like to remove copies of apps signed with a trusted certificate to limit "
        "the size of the output folder?");
    auto remove = acq.answers.Select("Remove", {"Yes", "No"});
    if (!remove) {
      choice.unanswered = Wrap(remove.error(), "failed to make selection for remove option");
    }
    choice.remove_trusted = remove && *remove == "Yes";
  }
  choice.copy = choice.unanswered && *download != "Do not download any";
  choice.apks_of =
      *download == "All" ? Packages::ApksOf::kAllPackages : Packages::ApksOf::kNonSystemPackages;
  return choice;
}

}  // namespace

Status Packages::copyAPKs(acquisition::Acquisition& acq, std::vector<adb::Package>& packages,
                          ApksOf of, bool remove_trusted) {
  CopyTally tally;
  auto line = newProgress("APK files");
  console::Progress& progress = *line;
  // Every selected APK file travels in one tar stream (in batches), each
  // unpacked into its output as it arrives; what the stream does not
  // settle is copied alone.
  std::vector<adb::PackageFile*> wanted;
  std::vector<FileToCopy> files;
  std::vector<const std::string*> owners;  // each file's package
  AssignedNames assigned;
  std::set<size_t> short_names;  // files whose output name was shortened
  for (auto& p : packages) {
    // A package not known to be a system one is copied.
    if (of != ApksOf::kAllPackages && p.System.value_or(false)) continue;
    log::Debugf("Found Android package: {}", p.Name);
    for (auto& file : p.Files) {
      bool shortened = false;
      auto name = outputName(p.Name, file.Path, *acq.store, assigned, &shortened);
      if (!name) {
        // A name the store could not look up is no unsafe path.
        if (name.error().code()) {
          log::Errorf("Skipping APK {}: {}", Quote(file.Path), name.error());
        } else {
          log::Errorf("Skipping APK with unsafe path {}: {}", Quote(file.Path), name.error());
        }
        file.Error = name.error().message();
        continue;
      }
      if (shortened) {
        log::Infof("The name of APK {} of {} is too long for a file name: stored as {}",
                   Printable(file.Path), Printable(p.Name), Printable(*name));
        short_names.insert(files.size());
      }
      wanted.push_back(&file);
      files.push_back({file.Path, *name});
      owners.push_back(&p.Name);
    }
  }
  // In the archive every copy is checked as it passes: the tap stands in for
  // the store while the copies are made.
  std::unique_ptr<acquisition::Store> run_store;
  std::unique_ptr<CertificateTap> tap;
  if (acq.Streaming()) {
    tap = std::make_unique<CertificateTap>(*acq.store, acquisition::kMaxPullMemory);
    tap_ = tap.get();
    run_store = std::move(acq.store);
    acq.store.reset(tap.release());
  }
  // The count on the status line moves as each copy ends: inside the one
  // stream that carries them all, its outputs tell when they are closed.
  std::map<std::string, size_t> index;
  for (size_t i = 0; i < files.size(); ++i) index.emplace(files[i].name, i);
  std::vector<bool> settled(files.size(), false);
  size_t done = 0;
  auto settle = [&](size_t i) {
    if (settled[i]) return;
    settled[i] = true;
    progress.SetCount(++done, "copied", files.size());
  };
  if (!files.empty()) progress.SetCount(0, "copied", files.size());
  auto file_of = [&](const std::string& name) -> std::optional<size_t> {
    auto it = index.find(name);
    // A copy written under a provisional name takes its own once whole.
    if (it == index.end() && name.ends_with(".partial")) {
      it = index.find(name.substr(0, name.size() - std::string_view(".partial").size()));
    }
    if (it == index.end()) return std::nullopt;
    return it->second;
  };
  std::unique_ptr<acquisition::Store> behind = std::move(acq.store);
  // The line names the package whose file is arriving: the stream sends
  // the files in the order asked, so the one after the last finished.
  if (!files.empty()) progress.SetDetail(*owners.front());
  acq.store = std::make_unique<FinishedOutputs>(*behind, [&](const std::string& name) {
    auto i = file_of(name);
    if (!i) return;
    settle(*i);
    if (*i + 1 < owners.size()) progress.SetDetail(*owners[*i + 1]);
  });

  auto streamed = StreamDeviceFiles(acq, files, acquisition::kMaxPullMemory);
  std::set<size_t> alone(streamed.alone.begin(), streamed.alone.end());
  for (size_t i = 0; i < files.size(); ++i) {
    if (alone.contains(i)) {
      progress.SetDetail(*owners[i]);
      streamed.results[i] = acq.CopyAPK(files[i].device_path, files[i].name);
    }
    // Settled also when no output was made (the phone refused the file).
    settle(i);
    tally.Add(files[i].device_path, streamed.results[i]);
    if (NoteCopyFacts(acq, "packages", files[i].device_path, files[i].name,
                      short_names.contains(i), streamed.results[i])) {
      // A link is not the APK: nothing was read, nothing is checked.
      wanted[i]->Error = "a symbolic link to " + *streamed.results[i].link + ": not read";
      continue;
    }
    report(acq, *wanted[i], files[i].name, streamed.results[i], remove_trusted);
  }
  acq.store = std::move(behind);
  if (run_store) {
    acq.store = std::move(run_store);
    tap_ = nullptr;
  }
  return tally.Outcome();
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
  // Which users and profiles have each package (and the packages that only
  // another user has).
  CollectPackageUsers(acq, *packages, fast);
  log::Infof("Found a total of {} installed packages", packages->size());

  // A question without an answer copies no APK, but the package list is
  // still stored before the module reports the failure.
  const CopyChoice choice = AskCopyChoice(acq);
  Status copied;
  if (choice.copy) copied = copyAPKs(acq, *packages, choice.apks_of, choice.remove_trusted);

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
  if (!choice.unanswered) return choice.unanswered;
  return copied;
}

std::unique_ptr<Module> NewPackages() { return std::make_unique<Packages>(); }

}  // namespace kestrel::modules
