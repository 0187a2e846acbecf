/*
 * Verifies an unpacked acquisition folder by hashing the files its list names and comparing the
 * digests. One walk first records what lies below the folder; which list files that walk found
 * then decides between the check of a finished run, of a stopped run, and of a folder that has
 * hashes.csv alone. Each check turns a listed name into a relative path inside the folder before
 * it looks it up or opens it, and keeps a set of the names already listed, which later separates
 * unlisted files from listed ones. Findings gather in the shared Report, whose problem count
 * decides the verdict, so everything that can add a problem has to run before the closing line.
 */
#include "folder_check.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "hash_list.h"
#include "input.h"
#include "pipeline.h"
#include "run_summary.h"
#include "seal.h"
#include "sums_list.h"
#include "util/strings.h"

namespace kestrel::verify {
namespace {

constexpr std::string_view kHashList = "hashes.csv";
constexpr std::string_view kRecord = "acquisition.json";
// Upper bounds on how much of the two JSON records is read into memory: 16 MiB and 64 MiB. The
// hash lists need no such bound here, since they are read through streaming readers.
constexpr size_t kMaxRecord = 16u << 20;     // acquisition.json
constexpr size_t kMaxRunRecord = 64u << 20;  // run.json
// The records every run writes and lists.
constexpr std::string_view kRunFiles[] = {kRecord, kRunRecord, kHashList};

// The file type as the walk saw it. Folders have no value because FindEntries never records them.
enum class Kind { kRegular, kLink, kOther };
using Entries = std::map<std::string, Kind>;

// Streams the file through SHA-256, so memory use does not grow with file size. Links are refused
// here too, although CheckListed has already sorted them out: the path may have been replaced
// since the walk.
Result<std::string> HashRegular(const std::string& path) {
  auto f = OpenRegular(path, Links::kRefuse);
  if (!f) return std::unexpected(f.error());
  Sha256 sha;
  // One buffer per thread for every file: a fresh one per file would be
  // mapped, zeroed and faulted in anew, which costs more than reading a
  // small file.
  constexpr size_t kBuffer = 1 << 20;
  thread_local const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  for (;;) {
    auto n = f->Read(buf.get(), kBuffer);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes is the end of the file. An empty file ends on the first read and gets
    // the SHA-256 of no input, which is a valid digest to compare.
    if (*n == 0) break;
    sha.Update(buf.get(), *n);
  }
  return sha.Finish();
}

// The path hashes.csv names the acquisition's folder by, from
// acquisition.json: its storage path, or "" for a streaming run, whose list
// names the archive's entries as they are (the folder is then an unpacked
// archive).
Result<std::string> StoragePath(const std::string& folder) {
  auto text =
      ReadRegular(platform::JoinPath(folder, std::string(kRecord)), kMaxRecord, Links::kRefuse);
  if (!text) return std::unexpected(text.error());
  // With exceptions off, a syntax error yields a discarded value instead of a throw, so malformed
  // JSON takes the ordinary error path and the caller can fall back.
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("it is not a JSON object");
  auto it = doc.find("storage_path");
  if (it == doc.end() || !it->is_string()) return Fail("it has no \"storage_path\" text");
  auto streaming = doc.find("streaming_mode");
  // A "streaming_mode" that is absent or not a boolean counts as not streaming. The storage_path
  // test comes first, so a streaming record without that text is still an error.
  if (streaming != doc.end() && streaming->is_boolean() && streaming->get<bool>()) return "";
  return it->get<std::string>();
}

// The folders all records share, whole components only ("" when none).
std::string CommonFolder(const std::vector<HashRecord>& records) {
  if (records.empty()) return "";
  auto parent = [](const std::string& p) -> std::string {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    // The parent of "/a.txt" is "/" and not "", since "" means that nothing is shared. A relative
    // name without a slash has the parent "".
    if (slash == 0) return "/";
    return p.substr(0, slash);
  };
  // Begins with the first record's folder and shortens it for each record that lies outside. With
  // "/data/case1/a.txt" and "/data/case1/logs/b.txt" the result stays "/data/case1"; a further
  // "/data/case2/c.txt" cuts it to "/data".
  std::string common = parent(platform::CleanPath(records.front().path));
  for (const HashRecord& r : records) {
    const std::string p = platform::CleanPath(r.path);
    while (!common.empty()) {
      // The added slash makes the match end at a component boundary: "/data/case1" must not accept
      // "/data/case10/x". The root is tested by itself because adding a slash would give "//",
      // which ordinary absolute paths do not begin with.
      if (common == "/" ? p.starts_with('/') : p.starts_with(common + "/")) break;
      common = parent(common);
    }
  }
  return common;
}

// The part of `record` below `prefix` ("" is no prefix): a relative,
// "/"-separated path without "." or ".." elements, or an error that says why
// the record does not name a file inside the folder.
Result<std::string> BelowPrefix(std::string_view record, const std::string& prefix) {
  std::string_view rest = record;
  if (!prefix.empty()) {
    // The separator belongs to what is removed, so prefix "/data/case1" turns
    // "/data/case1/logs/a.txt" into "logs/a.txt", while "/data/case10/a.txt" is refused.
    const std::string lead = prefix == "/" ? "/" : prefix + "/";
    if (!record.starts_with(lead)) return Fail("it does not begin with the acquisition's path");
    rest.remove_prefix(lead.size());
  }
  // The system's path calls stop at a NUL, so the file opened would differ from the name that was
  // checked and reported.
  if (rest.find('\0') != std::string_view::npos) return Fail("it holds a NUL byte");
  // This can still happen after the prefix is gone: "/data/case1//etc/x" below "/data/case1"
  // leaves "/etc/x".
  if (rest.starts_with('/')) return Fail("it is an absolute path");
  // Looked for in the raw text, before CleanPath could fold such elements away. A name like
  // "a/../b" is therefore refused even though it would end up inside the folder.
  for (const std::string& part : Split(rest, '/')) {
    if (part == "..") return Fail("it leads out of the folder with \"..\"");
  }
  // The cleaned form is what callers use as a key, both in the map from FindEntries and in their
  // sets of listed names, so differently written names must be cleaned before they are compared.
  std::string rel = platform::CleanPath(rest);
  if (rel == ".") return Fail("it names the folder itself");
  return rel;
}

// Everything below the folder, by relative path; links are not followed.
Entries FindEntries(const std::string& base, Report& report) {
  Entries found;
  // On POSIX a trailing slash makes a path resolve to the target when the folder itself is given
  // as a symbolic link.
  platform::Walk(base + "/", [&](const std::string& path, const struct stat& st, const Error* err) {
    std::string rel;
    if (base == ".") {
      rel = path;
    } else if (path.size() > base.size() + 1 || (base == "/" && path.size() > 1)) {
      // Cuts the base and its separator: with base "case1", "case1/logs/a.txt" loses 6 characters
      // and becomes "logs/a.txt". The root already ends in its separator, so only 1 character
      // goes. The base's own path leaves `rel` empty.
      rel = path.substr(base == "/" ? 1 : base.size() + 1);
    }
    // The failure counts as a problem, and the entry stays out of `found`. A listed file that the
    // walk could not examine is therefore reported as missing as well.
    if (err != nullptr) {
      report.Problem("unreadable", fmt::format("{}: {}", Shown(rel.empty() ? "." : rel), *err));
      return true;
    }
    // Folders are left out, so an empty or additional folder is never reported; the lists speak of
    // files only.
    if (rel.empty() || rel == "./" || S_ISDIR(st.st_mode)) return true;
    found[rel] = S_ISREG(st.st_mode)   ? Kind::kRegular
                 : S_ISLNK(st.st_mode) ? Kind::kLink
                                       : Kind::kOther;
    return true;
  });
  return found;
}

// Checks one listed file against its digest in `list`; true when it matches
// (and then `ok_kind` is told).
bool CheckListed(const std::string& base, const std::string& rel, const std::string& sha256,
                 std::string_view list, std::string_view ok_kind, const Entries& found,
                 Report& report) {
  // The kind is taken from the walk, and links and special files are turned away before anything
  // is opened; opening a pipe, for example, could block. Each false return has added exactly one
  // problem, which lets callers simply count the true ones.
  auto it = found.find(rel);
  if (it == found.end()) {
    report.Problem("missing", Shown(rel));
    return false;
  }
  if (it->second == Kind::kLink) {
    report.Problem("link", fmt::format("{} is a symbolic link, not followed", Shown(rel)));
    return false;
  }
  if (it->second == Kind::kOther) {
    report.Problem("not a file", fmt::format("{} is not a regular file", Shown(rel)));
    return false;
  }
  auto digest = HashRegular(platform::JoinPath(base, rel));
  if (!digest) {
    report.Problem("unreadable", fmt::format("{}: {}", Shown(rel), digest.error()));
    return false;
  }
  if (*digest != sha256) {
    report.Problem("changed", fmt::format("{} ({} lists {}, the file has {})", Shown(rel), list,
                                          sha256, *digest));
    return false;
  }
  report.Note(ok_kind, Shown(rel));
  return true;
}

// Files below the folder that `listed` does not name and `own` does not
// hold: the examiner's, not the acquisition's. Returns how many.
size_t ReportOthers(const Entries& found, const std::set<std::string>& listed,
                    const std::set<std::string_view>& own, std::string_view list,
                    const Options& options, Report& report) {
  size_t n = 0;
  for (const auto& [rel, kind] : found) {
    // A listed name is skipped whatever its check gave, so a changed file is not reported a second
    // time as unlisted. `own` holds the list files themselves, which are expected in the folder
    // without being listed.
    if (listed.count(rel) != 0 || own.count(rel) != 0) continue;
    ++n;
    const std::string what = kind == Kind::kLink    ? " (a symbolic link, not followed)"
                             : kind == Kind::kOther ? " (not a regular file)"
                                                    : "";
    // Under Others::kFail each such file is a problem and fails the whole check; otherwise it is a
    // note and only shows up in the count that the closing line gives.
    if (options.others == Others::kFail) {
      report.Problem("unlisted", fmt::format("{}{}", Shown(rel), what));
    } else {
      report.Note("unlisted", fmt::format("{}{}: not in {}, so not part of the acquisition "
                                          "(-strict fails it)",
                                          Shown(rel), what, list));
    }
  }
  return n;
}

// Gives, for 1, " (1 other file in the folder is not part of it)" and, for 3, " (3 other files in
// the folder are not part of it)". The leading space lets callers append it directly, and zero
// adds nothing.
std::string OthersText(size_t n) {
  if (n == 0) return "";
  return fmt::format(" ({} other {} in the folder {} not part of it)", n, n == 1 ? "file" : "files",
                     n == 1 ? "is" : "are");
}

// Reads hashes.csv, one bounded record at a time.
Result<std::vector<HashRecord>> ReadHashList(const std::string& path) {
  auto f = OpenRegular(path, Links::kRefuse);
  // The error is passed on unchanged because CheckHashListOnly asks it IsNotFound() to tell an
  // absent list from a malformed one.
  if (!f) return std::unexpected(f.error());
  platform::FileReader src(*f);
  HashListReader reader(src);
  std::vector<HashRecord> out;
  for (;;) {
    auto r = reader.Next();
    // One bad record fails the whole list: the records read before it are dropped, so no caller
    // ever works on part of a list.
    if (!r) return std::unexpected(r.error());
    if (!*r) return out;
    out.push_back(std::move(**r));
  }
}

// The path the records name the acquisition's folder by: the storage path
// from acquisition.json, else the folder the records share ("" for none).
std::string AcquisitionPrefix(const std::string& base, const std::vector<HashRecord>& records,
                              Report& report) {
  std::string prefix;
  if (auto storage = StoragePath(base); storage) {
    // An empty storage path means the records are already relative to the folder, and it has to
    // stay empty. Any other is cleaned, in line with CommonFolder, which also works on cleaned
    // paths.
    prefix = storage->empty() ? "" : platform::CleanPath(*storage);
  } else {
    prefix = CommonFolder(records);
    report.Note("note",
                fmt::format("{} cannot be read ({}); taking the folder the records share, "
                            "{}, as the acquisition's path",
                            kRecord, storage.error(), Shown(prefix.empty() ? "." : prefix)));
  }
  // With "." kept, BelowPrefix would demand that each record begin with "./" and refuse a plain
  // "getprop.txt".
  if (prefix == ".") prefix.clear();
  return prefix;
}

// How the run ended, from run.json; a problem when it cannot be read.
std::string RunCompleteness(const std::string& base, Report& report) {
  // Both failures return "" but also add a problem, so the missing text cannot pass unnoticed:
  // Close then prints the tally and not the "Verified" line.
  auto text =
      ReadRegular(platform::JoinPath(base, std::string(kRunRecord)), kMaxRunRecord, Links::kRefuse);
  if (!text) {
    report.Problem("run record", fmt::format("{} cannot be read: {}", kRunRecord, text.error()));
    return "";
  }
  auto run = ParseRunSummary(*text);
  if (!run) {
    report.Problem("run record", fmt::format("{}: {}", kRunRecord, run.error()));
    return "";
  }
  return Completeness(*run);
}

// The closing line of a check whose list held: "Verified: <what>; <how the
// run ended>.", or the failure's tally.
Outcome Close(const std::string& what, const std::string& completeness, Report& report) {
  // The count covers the whole report, including problems from the folder walk and from the
  // signature and custody steps. Call this last, since a problem added afterwards would not change
  // the outcome.
  if (report.problems() == 0) {
    report.Say(completeness.empty() ? fmt::format("Verified: {}.", what)
                                    : fmt::format("Verified: {}; {}.", what, completeness));
    return Outcome::kVerified;
  }
  report.Say(fmt::format("Verification FAILED: {}.", report.Tally()));
  return Outcome::kFailed;
}

// ------------------------------------------------------- a finished run

// Every record of hashes.csv must be a line of SHA256SUMS with the same
// digest: SHA256SUMS vouches for the hash list.
void CrossCheckHashList(const std::string& base, const std::map<std::string, std::string>& sums,
                        Report& report) {
  // Compares the two lists with each other and hashes no file; CheckListed has already compared
  // the files with SHA256SUMS. The check runs one way: a line of SHA256SUMS that hashes.csv lacks
  // is not reported.
  auto records = ReadHashList(platform::JoinPath(base, std::string(kHashList)));
  if (!records) {
    report.Problem("hash list", fmt::format("{}: {}", kHashList, records.error()));
    return;
  }
  // Has to be tested separately, because with no records the comparison at the end would be 0 == 0
  // and report agreement.
  if (records->empty()) {
    report.Problem("empty", "hashes.csv lists no file");
    return;
  }
  const std::string prefix = AcquisitionPrefix(base, *records, report);
  size_t agreed = 0;
  for (const HashRecord& r : *records) {
    auto rel = BelowPrefix(r.path, prefix);
    if (!rel) {
      report.Problem("outside", fmt::format("{} (hashes.csv line {}): {}; not opened",
                                            Shown(r.path), r.line, rel.error()));
      continue;
    }
    auto it = sums.find(*rel);
    if (it == sums.end()) {
      report.Problem("disagrees", fmt::format("{} (hashes.csv line {}) is not in SHA256SUMS",
                                              Shown(*rel), r.line));
    } else if (it->second != r.sha256) {
      report.Problem("disagrees", fmt::format("{}: hashes.csv lists {}, SHA256SUMS lists {}",
                                              Shown(*rel), r.sha256, it->second));
    } else {
      ++agreed;
    }
  }
  if (agreed == records->size()) {
    report.Note("hash list",
                fmt::format("all {} records of hashes.csv agree with SHA256SUMS", agreed));
  }
}

// The check of a folder that holds SHA256SUMS. An unreadable or malformed SHA256SUMS ends it as
// unusable before any listed file is hashed; from then on, findings are collected and the check
// runs to the end.
Outcome CheckSealed(const std::string& base, const Entries& found, const Options& options,
                    Report& report) {
  const std::string sums_path = platform::JoinPath(base, std::string(kSums));
  // Read before the list because the signature names the hash to compute over SHA256SUMS, and that
  // hash must be known when the single read begins.
  const FoundSignature signature =
      ReadSignatureFile(platform::JoinPath(base, std::string(kSumsSig)));
  auto file = OpenRegular(sums_path, Links::kRefuse);
  if (!file) {
    report.Unusable(fmt::format("cannot read SHA256SUMS: {}", file.error()));
    return Outcome::kUnusable;
  }
  platform::FileReader raw(*file);
  HashingReader hashed(raw);
  // The readers are stacked so that one pass parses the list and takes both digests. The lines
  // checked below are thus the very bytes that the custody and signature digests cover, even if
  // the file changes on disk meanwhile.
  DigestReader signed_bytes(hashed, signature.sig ? signature.sig->hash : nullptr);
  auto list = ReadSumsList(signed_bytes, LastLine::kMustEnd);
  if (!list) {
    report.Unusable(fmt::format("{} is malformed: {}", Shown(sums_path), list.error()));
    return Outcome::kUnusable;
  }
  // Taken only after the list was read successfully, because the digests cover just the bytes that
  // have passed through the readers.
  const std::string custody = hashed.Digest();
  const std::string signed_digest = signed_bytes.Digest();

  std::map<std::string, std::string> sums;  // name -> sha256
  std::set<std::string> listed;
  size_t verified = 0;
  for (const SumsLine& l : list->lines) {
    // Names in SHA256SUMS are relative to the folder already, so there is no prefix to remove; the
    // call is here for its refusals and the cleaning.
    auto rel = BelowPrefix(l.name, "");
    if (!rel) {
      report.Problem("outside", fmt::format("{} (SHA256SUMS line {}): {}; not opened",
                                            Shown(l.name), l.line, rel.error()));
      continue;
    }
    if (*rel == kSums || *rel == kSumsSig) {
      report.Problem("listed", fmt::format("SHA256SUMS lists {} (line {}), which it cannot vouch "
                                           "for",
                                           Shown(*rel), l.line));
      continue;
    }
    // Compares cleaned paths, not the text of the line. The first line of a name stands, and a
    // later one is reported without hashing the file again.
    if (!listed.insert(*rel).second) {
      report.Problem("duplicate", fmt::format("{} (SHA256SUMS line {}) is listed more than once",
                                              Shown(*rel), l.line));
      continue;
    }
    // Stored before the file is checked, so a missing or changed file still counts as listed below
    // and hashes.csv is still compared with the digest recorded for it.
    sums[*rel] = l.sha256;
    if (CheckListed(base, *rel, l.sha256, kSums, "ok", found, report)) ++verified;
  }
  for (std::string_view record : kRunFiles) {
    if (sums.count(std::string(record)) == 0) {
      report.Problem("incomplete",
                     fmt::format("SHA256SUMS does not list {}, which every run writes", record));
    }
  }
  // When hashes.csv is not listed, the loop above has already reported it, and nothing would vouch
  // for its records.
  if (sums.count(std::string(kHashList)) != 0) CrossCheckHashList(base, sums, report);
  if (found.count(std::string(kJournal)) != 0) {
    report.Note("note", "SHA256SUMS.journal is still there; a finished run removes it");
  }
  // The journal is among the folder's own files because the note above already covers it; a
  // leftover journal does not fail the check, not even a strict one.
  const size_t others =
      ReportOthers(found, listed, {kSums, kSumsSig, kJournal}, kSums, options, report);
  const std::string completeness =
      sums.count(std::string(kRunRecord)) != 0 ? RunCompleteness(base, report) : "";
  ReportSignature(signature, kSums, signed_digest, options, report);
  ReportCustody(kSums, custody, options, report);
  // Each listed name that did not verify has added a problem, so whenever Close prints this text,
  // `verified` is the number of all files listed.
  return Close(
      fmt::format("all {} files listed in SHA256SUMS match{}", verified, OthersText(others)),
      completeness, report);
}

// ------------------------------------------------- a run that stopped

Outcome CheckUnfinished(const std::string& base, const Entries& found, const Options& options,
                        Report& report) {
  const std::string journal_path = platform::JoinPath(base, std::string(kJournal));
  auto file = OpenRegular(journal_path, Links::kRefuse);
  if (!file) {
    report.Unusable(fmt::format("cannot read SHA256SUMS.journal: {}", file.error()));
    return Outcome::kUnusable;
  }
  platform::FileReader raw(*file);
  // A run may stop in the middle of a write, so a cut last line is accepted here, whereas
  // SHA256SUMS has to end properly.
  auto list = ReadSumsList(raw, LastLine::kMayBeTorn);
  if (!list) {
    report.Unusable(fmt::format("{} is malformed: {}", Shown(journal_path), list.error()));
    return Outcome::kUnusable;
  }
  std::set<std::string> listed;
  size_t intact = 0;
  for (const SumsLine& l : list->lines) {
    auto rel = BelowPrefix(l.name, "");
    if (!rel) {
      report.Problem("outside", fmt::format("{} (SHA256SUMS.journal line {}): {}; not opened",
                                            Shown(l.name), l.line, rel.error()));
      continue;
    }
    if (!listed.insert(*rel).second) {
      report.Problem("duplicate", fmt::format("{} (SHA256SUMS.journal line {}) is listed more "
                                              "than once",
                                              Shown(*rel), l.line));
      continue;
    }
    if (CheckListed(base, *rel, l.sha256, kJournal, "intact", found, report)) ++intact;
  }
  if (list->torn) {
    report.Note("note", fmt::format("the journal's last line was cut by the stop and vouches for "
                                    "nothing: {}",
                                    Shown(*list->torn)));
  }
  size_t unfinished = 0;
  // These are notes whatever options.others says, since this check never returns kVerified.
  // CheckFolder comes here only when the walk found no SHA256SUMS, so the journal is the one list
  // file to leave out.
  for (const auto& [rel, kind] : found) {
    if (listed.count(rel) != 0 || rel == kJournal) continue;
    ++unfinished;
    report.Note("unfinished", fmt::format("{}: not in the journal, so still being written when "
                                          "the run stopped (or not the run's); nothing proves it",
                                          Shown(rel)));
  }
  ReportNoCustody("SHA256SUMS was never written", options, report);
  // Asking for a signer makes a signature required, so its absence is a problem. It is added
  // before the tally is taken, so that the closing line includes it.
  if (options.signer) {
    report.Problem("signature missing", "SHA256SUMS was never written, so nothing was signed");
  }
  std::string also;
  if (report.problems() > 0) also = "; also " + report.Tally();
  // With 12 intact files and 1 other, this reads "proves 12 files intact, 1 other file is not
  // proven". The tally follows only when problems were found beyond the run having stopped.
  report.Say(
      fmt::format("Verification FAILED: the run did not finish (no SHA256SUMS); "
                  "SHA256SUMS.journal proves {} {} intact, {} other {} not proven{}.",
                  intact, intact == 1 ? "file" : "files", unfinished,
                  unfinished == 1 ? "file is" : "files are", also));
  return Outcome::kFailed;
}

// --------------------------------------------- hashes.csv alone (earlier)

Outcome CheckHashListOnly(const std::string& base, const Entries& found, const Options& options,
                          Report& report) {
  const std::string list_path = platform::JoinPath(base, std::string(kHashList));
  auto records = ReadHashList(list_path);
  if (!records) {
    // This is the last list tried, so its absence means that the folder holds none of the three.
    if (records.error().IsNotFound()) {
      report.Unusable(
          fmt::format("no SHA256SUMS, SHA256SUMS.journal or hashes.csv in {}: not an "
                      "acquisition folder",
                      Shown(base)));
    } else {
      report.Unusable(fmt::format("{} is malformed: {}", Shown(list_path), records.error()));
    }
    return Outcome::kUnusable;
  }
  report.Note("note",
              "no SHA256SUMS: the folder is checked against hashes.csv alone, and nothing "
              "vouches for hashes.csv itself (an earlier kestrel's folder, or SHA256SUMS was "
              "removed)");
  const std::string prefix = AcquisitionPrefix(base, *records, report);
  std::set<std::string> listed;
  size_t verified = 0;
  for (const HashRecord& r : *records) {
    auto rel = BelowPrefix(r.path, prefix);
    if (!rel) {
      report.Problem("outside", fmt::format("{} (line {}): {}; not opened", Shown(r.path), r.line,
                                            rel.error()));
      continue;
    }
    // Only a note here, unlike in CheckSealed, and the name does not enter `listed`. ReportOthers
    // still passes over the file because it is given as one of the folder's own.
    if (*rel == kHashList) {
      report.Note("note", fmt::format("hashes.csv lists itself (line {}); a list cannot hold its "
                                      "own digest, so that record is not checked",
                                      r.line));
      continue;
    }
    if (!listed.insert(*rel).second) {
      report.Problem("duplicate",
                     fmt::format("{} (line {}) is listed more than once", Shown(*rel), r.line));
      continue;
    }
    if (CheckListed(base, *rel, r.sha256, kHashList, "ok", found, report)) ++verified;
  }
  if (records->empty()) report.Problem("empty", "hashes.csv lists no file");
  // hashes.csv is left out of the required records because it cannot vouch for itself. The test
  // looks at what is listed, not at what exists: a record listed but absent was already reported
  // as missing.
  for (std::string_view record : {kRecord, kRunRecord}) {
    if (listed.count(std::string(record)) == 0) {
      report.Problem("incomplete",
                     fmt::format("hashes.csv does not list {}, which every run writes", record));
    }
  }
  const size_t others = ReportOthers(found, listed, {kHashList}, kHashList, options, report);
  const std::string completeness =
      listed.count(std::string(kRunRecord)) != 0 && found.count(std::string(kRunRecord)) != 0
          ? RunCompleteness(base, report)
          : "";
  ReportNoCustody("there is no SHA256SUMS", options, report);
  if (options.signer) {
    report.Problem("signature missing", "there is no SHA256SUMS, so nothing was signed");
  }
  return Close(fmt::format("all {} files listed in hashes.csv match{}, but nothing vouches for "
                           "hashes.csv (no SHA256SUMS)",
                           verified, OthersText(others)),
               completeness, report);
}

}  // namespace

// Picks the check by the strongest list present. SHA256SUMS comes before the journal because a
// folder may hold both, and then the run counts as finished.
Outcome CheckFolder(const std::string& folder, const Options& options, Report& report) {
  const std::string base = platform::CleanPath(folder);
  auto root = platform::Stat(base);
  if (!root) {
    report.Unusable(fmt::format("{}", root.error()));
    return Outcome::kUnusable;
  }
  if (!S_ISDIR(root->st_mode)) {
    report.Unusable(fmt::format("{} is not a folder", Shown(folder)));
    return Outcome::kUnusable;
  }
  const Entries found = FindEntries(base, report);
  // The presence test ignores the kind of entry. If SHA256SUMS is a symbolic link, CheckSealed
  // refuses to open it and the folder is unusable, instead of falling back to a weaker list. Keys
  // are relative paths, so a SHA256SUMS in a subfolder does not count.
  if (found.count(std::string(kSums)) != 0) return CheckSealed(base, found, options, report);
  if (found.count(std::string(kJournal)) != 0) {
    return CheckUnfinished(base, found, options, report);
  }
  return CheckHashListOnly(base, found, options, report);
}

}  // namespace kestrel::verify
