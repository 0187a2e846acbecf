#include "archive_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "archive/zip_reader.h"
#include "crypto/age_decrypt.h"
#include "hash_list.h"
#include "pipeline.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::verify {
namespace {

constexpr std::string_view kManifest = "hashes.csv";
constexpr size_t kMaxManifest = 256u << 20;

// The digest a sha256sum-format sidecar records, and the name it gives.
struct Sidecar {
  std::string sha256;
  std::string name;
};

Result<Sidecar> ParseSidecar(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // sha256sum marks a line whose name it escaped with a leading backslash.
  if (line.starts_with('\\')) line.remove_prefix(1);
  if (line.size() < 66) return Fail("it is not in sha256sum format (<sha256>  <file name>)");
  Sidecar s;
  s.sha256 = ToLower(line.substr(0, 64));
  if (!IsSha256Hex(s.sha256) || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
    return Fail("it is not in sha256sum format (<sha256>  <file name>)");
  }
  s.name = std::string(line.substr(66));
  return s;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Checks the archive's digest against its sidecar, when there is one.
void CheckSidecar(const std::string& archive, const std::string& digest, bool whole,
                  Report& report) {
  const std::string path = archive + ".sha256";
  auto st = platform::Lstat(path);
  if (!st && st.error().IsNotFound()) {
    report.Note("sidecar",
                fmt::format("{} does not exist; nothing to compare the digest with", Shown(path)));
    return;
  }
  auto f = platform::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  std::string text;
  Status read_ok;
  if (!f) {
    read_ok = std::unexpected(f.error());
  } else {
    char buf[4096];
    for (;;) {
      auto n = f->Read(buf, sizeof buf);
      if (!n) {
        read_ok = std::unexpected(n.error());
        break;
      }
      if (*n == 0 || text.size() > 64 * 1024) break;
      text.append(buf, *n);
    }
  }
  if (!read_ok) {
    report.Problem("sidecar unreadable", fmt::format("{}: {}", Shown(path), read_ok.error()));
    return;
  }
  auto sidecar = ParseSidecar(text);
  if (!sidecar) {
    report.Problem("sidecar malformed", fmt::format("{}: {}", Shown(path), sidecar.error()));
    return;
  }
  if (sidecar->name != BaseName(archive)) {
    report.Note("note", fmt::format("{} names the file {}", Shown(path), Shown(sidecar->name)));
  }
  if (!whole) {
    report.Problem("sidecar not checked",
                   fmt::format("{}: the archive could not be read to its end", Shown(path)));
    return;
  }
  if (sidecar->sha256 != digest) {
    report.Problem("sidecar mismatch", fmt::format("{} records {}, the archive has {}", Shown(path),
                                                   sidecar->sha256, digest));
    return;
  }
  report.Note("sidecar", fmt::format("{} matches", Shown(path)));
}

// What was learnt from the entries, for the manifest check.
struct EntryDigests {
  std::map<std::string, std::string> files;  // name -> sha256, the manifest excluded
  std::optional<std::string> manifest;       // content of the last file entry, if hashes.csv
  std::string manifest_digest;
  std::string last_file;  // name of the last file entry
  size_t file_count = 0;
};

void CheckManifest(const EntryDigests& d, Report& report) {
  if (d.file_count == 0 || d.last_file != kManifest || !d.manifest) {
    report.Problem("no manifest",
                   d.file_count == 0
                       ? std::string("the archive holds no file entries")
                       : fmt::format("the archive's last file entry is {}, not hashes.csv",
                                     Shown(d.last_file)));
    return;
  }
  auto records = ParseHashList(*d.manifest);
  if (!records) {
    report.Problem("manifest malformed", fmt::format("hashes.csv: {}", records.error()));
    return;
  }
  // The hash list of a folder that was packed and encrypted after the run
  // names its files with the acquisition folder's path in front
  // ("case1/getprop.txt"): that common prefix is taken off.
  std::string prefix;
  for (const HashRecord& r : *records) {
    if (r.path == kManifest || d.files.count(r.path) != 0) break;
    for (const auto& [name, digest] : d.files) {
      if (r.path.size() > name.size() + 1 && r.path.ends_with("/" + name)) {
        prefix = r.path.substr(0, r.path.size() - name.size());
        break;
      }
    }
    break;
  }
  if (!prefix.empty()) {
    report.Note("note", fmt::format("hashes.csv names the files below {}, the folder that was "
                                    "packed",
                                    Shown(prefix)));
    for (HashRecord& r : *records) {
      if (r.path.starts_with(prefix)) r.path = r.path.substr(prefix.size());
    }
  }
  const int problems_before = report.problems();
  std::set<std::string> listed;
  size_t matched = 0;
  for (const HashRecord& r : *records) {
    if (r.path == kManifest) {
      report.Note("note", fmt::format("hashes.csv lists itself (line {}); a list cannot hold its "
                                      "own digest, so that record is not checked",
                                      r.line));
      continue;
    }
    if (!listed.insert(r.path).second) {
      report.Problem("duplicate", fmt::format("{} (hashes.csv line {}) is listed more than once",
                                              Shown(r.path), r.line));
      continue;
    }
    auto it = d.files.find(r.path);
    if (it == d.files.end()) {
      report.Problem("missing", Shown(r.path));
      continue;
    }
    if (it->second != r.sha256) {
      report.Problem("changed", fmt::format("{} (hashes.csv lists {}, the entry has {})",
                                            Shown(r.path), r.sha256, it->second));
      continue;
    }
    ++matched;
  }
  for (const auto& [name, digest] : d.files) {
    if (listed.count(name) == 0) report.Problem("unlisted", Shown(name));
  }
  if (matched == d.files.size() && report.problems() == problems_before) {
    report.Note("manifest", fmt::format("hashes.csv lists all {} entries before it, and every "
                                        "digest matches",
                                        matched));
  }
}

// Reads the age identities, wiping the file's text once parsed.
std::optional<std::vector<crypto::X25519Identity>> LoadIdentities(const std::string& identity_file,
                                                                  Report& report) {
  auto id_text = platform::ReadFile(identity_file);
  if (!id_text) {
    report.Unusable(fmt::format("cannot read the identity: {}", id_text.error()));
    return std::nullopt;
  }
  auto identities = crypto::ParseIdentities(*id_text);
  if (!id_text->empty()) std::fill(id_text->begin(), id_text->end(), '\0');
  if (!identities) {
    report.Unusable(fmt::format("{}: {}", Shown(identity_file), identities.error()));
    return std::nullopt;
  }
  return std::move(*identities);
}

// What the walk through the entries found, and where it stopped.
struct EntryScan {
  EntryDigests digests;
  std::optional<std::string> zip_error;
  bool reached_end = false;
};

// Streams the current entry's data through `sha`, keeping its text in
// `content` when it is the manifest. False (with the problem reported) when
// the data cannot be read.
bool ReadEntryData(archive::ZipReader& zip, AsyncDigest& sha, bool is_manifest,
                   std::string& content, uint64_t& size, EntryScan& scan, Report& report) {
  const std::string& name = zip.entry().name;
  for (;;) {
    std::string& block = sha.Acquire();
    auto n = zip.Read(block.data(), block.size());
    if (!n) {
      sha.Submit(0);
      (void)sha.Finish();
      scan.zip_error = n.error().message();
      report.Problem("damaged", fmt::format("{}: {}", Shown(name), n.error().message()));
      return false;
    }
    if (is_manifest && content.size() <= kMaxManifest) content.append(block.data(), *n);
    size += *n;
    sha.Submit(*n);
    if (*n == 0) return true;
  }
}

// Records a file entry that was read whole and whose CRC-32 holds.
void RecordFile(const std::string& name, const std::string& digest, std::string content,
                EntryDigests& digests, Report& report) {
  const bool is_manifest = name == kManifest;
  // A manifest that is followed by another file was not the last entry:
  // it counts as an ordinary entry then.
  if (digests.manifest) digests.files.emplace(std::string(kManifest), digests.manifest_digest);
  digests.manifest.reset();
  ++digests.file_count;
  digests.last_file = name;
  if (is_manifest) {
    if (content.size() > kMaxManifest) {
      report.Problem("manifest too large", "hashes.csv is larger than 256 MiB");
    } else {
      digests.manifest = std::move(content);
      digests.manifest_digest = digest;
    }
    return;
  }
  if (!digests.files.emplace(name, digest).second) {
    report.Problem("duplicate", fmt::format("{} is in the archive more than once", Shown(name)));
  }
}

// Reads every entry to its end, noting each intact one, until the end of the
// entries or the first damage.
EntryScan ReadEntries(archive::ZipReader& zip, Report& report) {
  EntryScan scan;
  AsyncDigest sha;
  for (;;) {
    auto more = zip.Next();
    if (!more) {
      scan.zip_error = more.error().message();
      if (zip.entries().empty()) {
        report.Problem("damaged", *scan.zip_error);
      } else {
        report.Problem("damaged", fmt::format("{} (after entry {})", *scan.zip_error,
                                              Shown(zip.entries().back().name)));
      }
      return scan;
    }
    if (!*more) {
      scan.reached_end = true;
      return scan;
    }
    const archive::ZipEntry& e = zip.entry();
    const std::string name = e.name;
    std::string content;
    uint64_t size = 0;
    if (!ReadEntryData(zip, sha, name == kManifest, content, size, scan, report)) return scan;
    const EntryDigest digests_of_entry = sha.Finish();
    if (auto s = zip.CheckEntry(digests_of_entry.crc32); !s) {
      scan.zip_error = s.error().message();
      report.Problem("damaged", fmt::format("{}: {}", Shown(name), s.error().message()));
      return scan;
    }
    const std::string& digest = digests_of_entry.sha256;
    if (e.directory) {
      if (size == 0) {
        report.Note("intact", fmt::format("{} (folder)", Shown(name)));
      } else {
        report.Problem("folder with data",
                       fmt::format("{} is a folder entry but holds {} bytes", Shown(name), size));
      }
      continue;
    }
    report.Note("intact", fmt::format("{} ({} bytes, sha256 {})", Shown(name), size, digest));
    RecordFile(name, digest, std::move(content), scan.digests, report);
  }
}

// Checks the central directory and the manifest after all entries were
// read, or says what could not be checked.
void CheckAfterEntries(archive::ZipReader& zip, EntryScan& scan, Report& report) {
  if (!scan.reached_end) {
    report.Note("not checked",
                fmt::format("the archive could not be read past the damage; the {} entries named "
                            "intact above hold (CRC-32, sizes and the encryption's "
                            "authentication); the manifest hashes.csv was not reached",
                            zip.entries().size()));
    return;
  }
  if (auto s = zip.Finish(); !s) {
    scan.zip_error = s.error().message();
    report.Problem("damaged", fmt::format("central directory: {}", s.error()));
  } else {
    report.Note("central directory",
                fmt::format("matches the {} entries read", zip.entries().size()));
  }
  CheckManifest(scan.digests, report);
}

// The archive's own digest, when it was read to its end, and the sidecar's.
void CheckFileDigest(const std::string& archive, HashingReader& hashed, bool whole,
                     Report& report) {
  const std::string digest = hashed.Digest();
  if (whole) report.Note("archive sha256", fmt::format("{} ({} bytes)", digest, hashed.bytes()));
  CheckSidecar(archive, digest, whole, report);
}

}  // namespace

Outcome CheckArchive(const std::string& archive, const std::string& identity_file, Report& report) {
  auto identities = LoadIdentities(identity_file, report);
  if (!identities) return Outcome::kUnusable;
  auto file = platform::File::Open(archive, O_RDONLY);
  if (!file) {
    report.Unusable(fmt::format("{}", file.error()));
    return Outcome::kUnusable;
  }
  if (auto st = file->Stat(); !st || !S_ISREG(st->st_mode)) {
    report.Unusable(fmt::format("{} is not a regular file", Shown(archive)));
    return Outcome::kUnusable;
  }
  platform::FileReader raw(*file);
  HashingReader hashed(raw);

  crypto::AgeFailure failure = crypto::AgeFailure::kNone;
  auto age = crypto::AgeReader::New(hashed, *identities, &failure);
  if (!age) {
    if (failure != crypto::AgeFailure::kDamaged) {
      report.Unusable(fmt::format("{}: {}", Shown(archive), age.error()));
      return Outcome::kUnusable;
    }
    report.Problem("damaged", age.error().message());
    CheckFileDigest(archive, hashed, static_cast<bool>(hashed.Drain()), report);
    report.Say(fmt::format("Verification FAILED: {}.", report.Tally()));
    return Outcome::kFailed;
  }

  // After the age layer ends or fails, the rest of the file is still read,
  // so that the file's digest covers all of it.
  Status drained;
  ReadAhead plain(**age, [&] { drained = hashed.Drain(); });
  archive::ZipReader zip(plain, archive::CrcCheck::kByCaller);
  EntryScan scan = ReadEntries(zip, report);
  CheckAfterEntries(zip, scan, report);

  // The rest of the payload: damage past the point the ZIP reading stopped.
  std::optional<Error> age_error = plain.Finish();
  const std::optional<std::string>& zip_error = scan.zip_error;
  if (age_error && (!zip_error || zip_error->find(age_error->message()) == std::string::npos)) {
    report.Problem("damaged", fmt::format("encryption: {}", *age_error));
  }
  const bool whole = static_cast<bool>(drained);
  if (!whole) report.Problem("unreadable", fmt::format("{}: {}", Shown(archive), drained.error()));
  CheckFileDigest(archive, hashed, whole, report);

  if (report.problems() == 0) {
    report.Say(
        fmt::format("Verified: all {} entries match hashes.csv; the central directory and "
                    "the encryption's authentication hold.",
                    scan.digests.files.size()));
    return Outcome::kVerified;
  }
  report.Say(fmt::format("Verification FAILED: {}.", report.Tally()));
  return Outcome::kFailed;
}

}  // namespace kestrel::verify
