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
#include "input.h"
#include "pipeline.h"
#include "platform/files.h"
#include "run_summary.h"
#include "seal.h"
#include "sums_list.h"
#include "util/strings.h"

namespace kestrel::verify {
namespace {

constexpr std::string_view kManifest = "hashes.csv";
constexpr size_t kMaxManifest = 256u << 20;
constexpr size_t kMaxIdentity = 1u << 20;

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
  auto text = ReadRegular(path, 64 * 1024, Links::kRefuse);
  if (!text) {
    report.Problem("sidecar unreadable", fmt::format("{}: {}", Shown(path), text.error()));
    return;
  }
  auto sidecar = ParseSidecar(*text);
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

// What was learnt from the entries, for the checks of the lists.
struct EntryDigests {
  std::vector<std::pair<std::string, std::string>> files;  // name, sha256, in archive order
  std::map<std::string, std::string> by_name;              // the first entry of each name
  std::map<std::string, std::string> kept;                 // content of the lists and records
};

// The entries whose content is kept for the checks after the last entry,
// and how much of each: far above what kestrel writes.
size_t KeptLimit(std::string_view name) {
  if (name == kManifest || name == kSums) return kMaxManifest;
  if (name == kSumsSig) return 64 * 1024;
  if (name == kRunRecord) return 64u << 20;
  return 0;
}

// The records every run writes and lists.
constexpr std::string_view kRunFiles[] = {"acquisition.json", kRunRecord, kManifest};

// The hash list of a folder that was packed and encrypted after the run
// names its files with the acquisition folder's path in front
// ("case1/getprop.txt"): that common prefix is taken off.
void StripPackedPrefix(std::vector<HashRecord>& records,
                       const std::map<std::string, std::string>& files, Report& report) {
  std::string prefix;
  for (const HashRecord& r : records) {
    if (r.path == kManifest || files.count(r.path) != 0) break;
    for (const auto& [name, digest] : files) {
      if (r.path.size() > name.size() + 1 && r.path.ends_with("/" + name)) {
        prefix = r.path.substr(0, r.path.size() - name.size());
        break;
      }
    }
    break;
  }
  if (prefix.empty()) return;
  report.Note("note", fmt::format("hashes.csv names the files below {}, the folder that was "
                                  "packed",
                                  Shown(prefix)));
  for (HashRecord& r : records) {
    if (r.path.starts_with(prefix)) r.path = r.path.substr(prefix.size());
  }
}

// An archive without SHA256SUMS (an earlier kestrel's): the manifest
// hashes.csv, its last file entry, lists every file entry before it.
// Returns how many entries matched.
size_t CheckManifestOnly(const EntryDigests& d, Report& report) {
  const std::string last_file = d.files.empty() ? "" : d.files.back().first;
  auto kept = d.kept.find(std::string(kManifest));
  if (d.files.empty() || last_file != kManifest || kept == d.kept.end()) {
    report.Problem(
        "no manifest",
        d.files.empty()
            ? std::string("the archive holds no file entries")
            : fmt::format("the archive's last file entry is {}, not hashes.csv", Shown(last_file)));
    return 0;
  }
  std::map<std::string, std::string> files;
  for (size_t i = 0; i + 1 < d.files.size(); ++i) files.insert(d.files[i]);
  auto records = ParseHashList(kept->second);
  if (!records) {
    report.Problem("manifest malformed", fmt::format("hashes.csv: {}", records.error()));
    return 0;
  }
  StripPackedPrefix(*records, files, report);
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
    auto it = files.find(r.path);
    if (it == files.end()) {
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
  for (const auto& [name, digest] : files) {
    if (listed.count(name) == 0) report.Problem("unlisted", Shown(name));
  }
  if (records->empty()) report.Problem("empty", "hashes.csv lists no file");
  if (matched == files.size() && report.problems() == problems_before) {
    report.Note("manifest", fmt::format("hashes.csv lists all {} entries before it, and every "
                                        "digest matches",
                                        matched));
  }
  return matched;
}

// Every record of hashes.csv must agree with the entry it names; the
// entries written after it (the records of the run's end) are SHA256SUMS's.
void CrossCheckHashList(const EntryDigests& d, Report& report) {
  auto kept = d.kept.find(std::string(kManifest));
  if (kept == d.kept.end()) return;
  auto records = ParseHashList(kept->second);
  if (!records) {
    report.Problem("manifest malformed", fmt::format("hashes.csv: {}", records.error()));
    return;
  }
  if (records->empty()) {
    report.Problem("empty", "hashes.csv lists no file");
    return;
  }
  StripPackedPrefix(*records, d.by_name, report);
  size_t agreed = 0;
  for (const HashRecord& r : *records) {
    auto it = d.by_name.find(r.path);
    if (it == d.by_name.end()) {
      report.Problem("disagrees", fmt::format("{} (hashes.csv line {}) is not in the archive",
                                              Shown(r.path), r.line));
    } else if (it->second != r.sha256) {
      report.Problem("disagrees", fmt::format("{}: hashes.csv lists {}, the entry has {}",
                                              Shown(r.path), r.sha256, it->second));
    } else {
      ++agreed;
    }
  }
  if (agreed == records->size()) {
    report.Note("hash list",
                fmt::format("all {} records of hashes.csv agree with the entries", agreed));
  }
}

// The entry SHA256SUMS lists every other file entry (SHA256SUMS.sig
// excepted) with its digest. Returns how many matched.
size_t CheckSums(const EntryDigests& d, Report& report) {
  StringReader src(d.kept.at(std::string(kSums)));
  auto list = ReadSumsList(src, LastLine::kMustEnd);
  if (!list) {
    report.Problem("manifest malformed", fmt::format("SHA256SUMS: {}", list.error()));
    return 0;
  }
  const int problems_before = report.problems();
  std::set<std::string> listed;
  size_t matched = 0;
  for (const SumsLine& l : list->lines) {
    if (l.name == kSums || l.name == kSumsSig) {
      report.Problem("listed", fmt::format("SHA256SUMS lists {} (line {}), which it cannot vouch "
                                           "for",
                                           Shown(l.name), l.line));
      continue;
    }
    if (!listed.insert(l.name).second) {
      report.Problem("duplicate", fmt::format("{} (SHA256SUMS line {}) is listed more than once",
                                              Shown(l.name), l.line));
      continue;
    }
    auto it = d.by_name.find(l.name);
    if (it == d.by_name.end()) {
      report.Problem("missing", Shown(l.name));
      continue;
    }
    if (it->second != l.sha256) {
      report.Problem("changed", fmt::format("{} (SHA256SUMS lists {}, the entry has {})",
                                            Shown(l.name), l.sha256, it->second));
      continue;
    }
    ++matched;
  }
  for (const auto& [name, digest] : d.by_name) {
    if (name != kSums && name != kSumsSig && listed.count(name) == 0) {
      report.Problem("unlisted", Shown(name));
    }
  }
  for (std::string_view record : kRunFiles) {
    if (listed.count(std::string(record)) == 0) {
      report.Problem("incomplete",
                     fmt::format("SHA256SUMS does not list {}, which every run writes", record));
    }
  }
  if (report.problems() == problems_before) {
    report.Note("manifest", fmt::format("SHA256SUMS lists all {} other file entries, and every "
                                        "digest matches",
                                        matched));
  }
  CrossCheckHashList(d, report);
  return matched;
}

// Reads the age identities, wiping the file's text once parsed.
std::optional<std::vector<crypto::X25519Identity>> LoadIdentities(const std::string& identity_file,
                                                                  Report& report) {
  auto id_text = ReadRegular(identity_file, kMaxIdentity, Links::kFollow);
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

// What is kept of an entry's content while it streams by: at most `limit`
// bytes (one more tells that it was larger), and of a list, no line longer
// than a list's line may be, so that a giant line is refused at once and
// costs no memory.
struct Kept {
  static constexpr size_t kMaxLine = 64 * 1024 + 2;  // a record, its escapes
  size_t limit = 0;
  bool list = false;
  std::string data;
  size_t since_line_feed = 0;
  bool line_too_long = false;

  void Add(std::string_view block) {
    if (limit == 0 || line_too_long || data.size() > limit) return;
    if (list) {
      const size_t lf = block.rfind('\n');
      const size_t first = block.find('\n');
      const size_t head = first == std::string_view::npos ? block.size() : first;
      if (since_line_feed + head > kMaxLine) {
        line_too_long = true;
        data.clear();
        return;
      }
      // The lines between the first and the last line feed of the block.
      for (size_t at = first; at != std::string_view::npos && at != lf;) {
        const size_t next = block.find('\n', at + 1);
        if (next - at - 1 > kMaxLine) {
          line_too_long = true;
          data.clear();
          return;
        }
        at = next;
      }
      since_line_feed =
          lf == std::string_view::npos ? since_line_feed + block.size() : block.size() - lf - 1;
    }
    data.append(block.data(), std::min(block.size(), limit + 1 - data.size()));
  }
};

// Streams the current entry's data through `sha`, keeping what `kept` asks
// for. False (with the problem reported) when the data cannot be read.
bool ReadEntryData(archive::ZipReader& zip, AsyncDigest& sha, Kept& kept, uint64_t& size,
                   EntryScan& scan, Report& report) {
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
    kept.Add(std::string_view(block.data(), *n));
    size += *n;
    sha.Submit(*n);
    if (*n == 0) return true;
  }
}

// Records a file entry that was read whole and whose CRC-32 holds.
void RecordFile(const std::string& name, const std::string& digest, Kept kept,
                EntryDigests& digests, Report& report) {
  digests.files.emplace_back(name, digest);
  if (!digests.by_name.emplace(name, digest).second) {
    report.Problem("duplicate", fmt::format("{} is in the archive more than once", Shown(name)));
    return;
  }
  if (kept.limit == 0) return;
  if (kept.line_too_long) {
    report.Problem("manifest malformed",
                   fmt::format("{}: a line is longer than {}", Shown(name), SizeText(64 * 1024)));
  } else if (kept.data.size() > kept.limit) {
    report.Problem("too large",
                   fmt::format("{} is larger than {}", Shown(name), SizeText(kept.limit)));
  } else {
    digests.kept[name] = std::move(kept.data);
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
    Kept kept;
    kept.limit = e.directory ? 0 : KeptLimit(name);
    kept.list = name == kManifest || name == kSums;
    uint64_t size = 0;
    if (!ReadEntryData(zip, sha, kept, size, scan, report)) {
      return scan;
    }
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
    RecordFile(name, digest, std::move(kept), scan.digests, report);
  }
}

// What the lists inside the archive showed, for the closing line.
struct ListsChecked {
  bool sealed = false;  // SHA256SUMS was there
  size_t matched = 0;
  std::string completeness;
};

// Checks the central directory and the lists after all entries were read,
// or says what could not be checked.
ListsChecked CheckAfterEntries(archive::ZipReader& zip, EntryScan& scan, Report& report) {
  ListsChecked out;
  if (!scan.reached_end) {
    report.Note("not checked",
                fmt::format("the archive could not be read past the damage; the {} entries named "
                            "intact above hold (CRC-32, sizes and the encryption's "
                            "authentication); SHA256SUMS and hashes.csv were not reached",
                            zip.entries().size()));
    return out;
  }
  if (auto s = zip.Finish(); !s) {
    scan.zip_error = s.error().message();
    report.Problem("damaged", fmt::format("central directory: {}", s.error()));
  } else {
    report.Note("central directory",
                fmt::format("matches the {} entries read", zip.entries().size()));
  }
  const EntryDigests& d = scan.digests;
  if (d.kept.count(std::string(kSums)) != 0) {
    out.sealed = true;
    out.matched = CheckSums(d, report);
  } else {
    report.Note("note",
                "no SHA256SUMS entry: the entries are checked against hashes.csv alone (an "
                "earlier kestrel's archive)");
    out.matched = CheckManifestOnly(d, report);
  }
  if (auto run = d.kept.find(std::string(kRunRecord)); run != d.kept.end()) {
    auto summary = ParseRunSummary(run->second);
    if (summary) {
      out.completeness = Completeness(*summary);
    } else {
      report.Problem("run record", fmt::format("{}: {}", kRunRecord, summary.error()));
    }
  } else if (out.sealed) {
    report.Problem("run record", "the archive holds no run.json");
  }
  return out;
}

// The signature entry SHA256SUMS.sig over the entry SHA256SUMS.
void CheckInnerSignature(const EntryScan& scan, const Options& options, Report& report) {
  const EntryDigests& d = scan.digests;
  auto sig = d.kept.find(std::string(kSumsSig));
  if (sig == d.kept.end()) {
    if (options.signer && scan.reached_end) {
      report.Note("note", "the archive holds no SHA256SUMS.sig entry");
    }
    return;
  }
  const FoundSignature found = ParseSignatureText("SHA256SUMS.sig (entry)", sig->second);
  std::string digest;
  auto sums = d.kept.find(std::string(kSums));
  if (found.sig && sums != d.kept.end()) {
    Hash h(found.sig->hash);
    h.Update(sums->second);
    digest = h.Raw();
  }
  ReportSignature(found, "the entry SHA256SUMS", digest, options, report);
}

}  // namespace

Outcome CheckArchive(const std::string& archive, const Options& options, Report& report) {
  auto identities = LoadIdentities(options.identity, report);
  if (!identities) return Outcome::kUnusable;
  auto file = OpenRegular(archive, Links::kFollow);
  if (!file) {
    report.Unusable(fmt::format("{}", file.error()));
    return Outcome::kUnusable;
  }
  // The signature beside the archive names the hash to compute over the
  // file's bytes, in the same single read.
  const FoundSignature outer = ReadSignatureFile(archive + ".sig");
  platform::FileReader raw(*file);
  HashingReader hashed(raw);
  // The file's own digests are taken on threads of their own, ahead of the
  // decryption: each costs about as much as decrypting.
  ReadAhead file_stage(hashed, nullptr);
  DigestReader signed_bytes(file_stage, outer.sig && options.signer ? outer.sig->hash : nullptr);
  std::optional<ReadAhead> sig_stage;
  if (outer.sig && options.signer) sig_stage.emplace(signed_bytes, nullptr);
  Reader& source = sig_stage ? static_cast<Reader&>(*sig_stage) : file_stage;
  // Reads what is left of the file, so that its digests cover all of it.
  auto drain = [&]() -> Status {
    std::optional<Error> e = sig_stage ? sig_stage->Finish() : file_stage.Finish();
    if (e) return std::unexpected(*e);
    return {};
  };

  crypto::AgeFailure failure = crypto::AgeFailure::kNone;
  auto age = crypto::AgeReader::New(source, *identities, &failure);
  ListsChecked lists;
  EntryScan scan;
  bool whole = false;
  if (!age) {
    if (failure != crypto::AgeFailure::kDamaged) {
      report.Unusable(fmt::format("{}: {}", Shown(archive), age.error()));
      return Outcome::kUnusable;
    }
    report.Problem("damaged", age.error().message());
    whole = static_cast<bool>(drain());
  } else {
    // After the age layer ends or fails, the rest of the file is still read,
    // so that the file's digest covers all of it.
    Status drained;
    ReadAhead plain(**age, [&] { drained = drain(); });
    archive::ZipReader zip(plain, archive::CrcCheck::kByCaller);
    scan = ReadEntries(zip, report);
    lists = CheckAfterEntries(zip, scan, report);

    // The rest of the payload: damage past the point the ZIP reading stopped.
    std::optional<Error> age_error = plain.Finish();
    const std::optional<std::string>& zip_error = scan.zip_error;
    if (age_error && (!zip_error || zip_error->find(age_error->message()) == std::string::npos)) {
      report.Problem("damaged", fmt::format("encryption: {}", *age_error));
    }
    whole = static_cast<bool>(drained);
    if (!whole) {
      report.Problem("unreadable", fmt::format("{}: {}", Shown(archive), drained.error()));
    }
  }
  const std::string digest = hashed.Digest();
  if (whole) report.Note("archive sha256", fmt::format("{} ({} bytes)", digest, hashed.bytes()));
  CheckSidecar(archive, digest, whole, report);
  CheckInnerSignature(scan, options, report);
  ReportSignature(outer, BaseName(archive), signed_bytes.Digest(), options, report);
  if (whole) {
    ReportCustody(BaseName(archive), digest, options, report);
  } else {
    ReportNoCustody("the archive could not be read to its end", options, report);
  }

  if (report.problems() == 0) {
    const std::string what =
        lists.sealed ? fmt::format(
                           "all {} entries match SHA256SUMS; the central directory and the "
                           "encryption's authentication hold",
                           lists.matched)
                     : fmt::format(
                           "all {} entries match hashes.csv; the central directory and the "
                           "encryption's authentication hold, but nothing vouches for "
                           "hashes.csv (no SHA256SUMS)",
                           lists.matched);
    report.Say(lists.completeness.empty()
                   ? fmt::format("Verified: {}.", what)
                   : fmt::format("Verified: {}; {}.", what, lists.completeness));
    return Outcome::kVerified;
  }
  report.Say(fmt::format("Verification FAILED: {}.", report.Tally()));
  return Outcome::kFailed;
}

}  // namespace kestrel::verify
