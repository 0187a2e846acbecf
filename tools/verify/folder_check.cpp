#include "folder_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "hash_list.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::verify {
namespace {

constexpr std::string_view kHashList = "hashes.csv";
constexpr std::string_view kRecord = "acquisition.json";

// Opens a regular file below the folder for reading, never through a link.
Result<platform::File> OpenRegular(const std::string& path) {
  auto f = platform::File::Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return std::unexpected(f.error());
  auto st = f->Stat();
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return Failf("{} is not a regular file", path);
  return f;
}

Result<std::string> ReadRegular(const std::string& path) {
  auto f = OpenRegular(path);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::string> HashRegular(const std::string& path) {
  auto f = OpenRegular(path);
  if (!f) return std::unexpected(f.error());
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
  }
  return sha.Finish();
}

// The acquisition's storage path from acquisition.json.
Result<std::string> StoragePath(const std::string& folder) {
  auto text = ReadRegular(platform::JoinPath(folder, std::string(kRecord)));
  if (!text) return std::unexpected(text.error());
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Fail("it is not a JSON object");
  auto it = doc.find("storage_path");
  if (it == doc.end() || !it->is_string()) return Fail("it has no \"storage_path\" text");
  return it->get<std::string>();
}

// The folders all records share, whole components only ("" when none).
std::string CommonFolder(const std::vector<HashRecord>& records) {
  if (records.empty()) return "";
  std::string common = platform::CleanPath(records.front().path);
  auto parent = [](const std::string& p) -> std::string {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return p.substr(0, slash);
  };
  common = parent(common);
  for (const HashRecord& r : records) {
    const std::string p = platform::CleanPath(r.path);
    while (!common.empty()) {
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
    const std::string lead = prefix == "/" ? "/" : prefix + "/";
    if (!record.starts_with(lead)) return Fail("it does not begin with the acquisition's path");
    rest.remove_prefix(lead.size());
  }
  if (rest.find('\0') != std::string_view::npos) return Fail("it holds a NUL byte");
  if (rest.starts_with('/')) return Fail("it is an absolute path");
  for (const std::string& part : Split(rest, '/')) {
    if (part == "..") return Fail("it leads out of the folder with \"..\"");
  }
  std::string rel = platform::CleanPath(rest);
  if (rel == ".") return Fail("it names the folder itself");
  return rel;
}

enum class Kind { kRegular, kLink, kOther };

// The path the records name the acquisition's folder by: the storage path
// from acquisition.json, else the folder the records share ("" for none).
std::string AcquisitionPrefix(const std::string& base, const std::vector<HashRecord>& records,
                              Report& report) {
  std::string prefix;
  if (auto storage = StoragePath(base); storage) {
    prefix = platform::CleanPath(*storage);
  } else {
    prefix = CommonFolder(records);
    report.Note("note",
                fmt::format("{} cannot be read ({}); taking the folder the records share, "
                            "{}, as the acquisition's path",
                            kRecord, storage.error(), Shown(prefix.empty() ? "." : prefix)));
  }
  if (prefix == ".") prefix.clear();
  return prefix;
}

// Everything below the folder, by relative path; links are not followed.
std::map<std::string, Kind> FindEntries(const std::string& base, Report& report) {
  std::map<std::string, Kind> found;
  platform::Walk(base + "/", [&](const std::string& path, const struct stat& st, const Error* err) {
    std::string rel;
    if (base == ".") {
      rel = path;
    } else if (path.size() > base.size() + 1 || (base == "/" && path.size() > 1)) {
      rel = path.substr(base == "/" ? 1 : base.size() + 1);
    }
    if (err != nullptr) {
      report.Problem("unreadable", fmt::format("{}: {}", Shown(rel.empty() ? "." : rel), *err));
      return true;
    }
    if (rel.empty() || rel == "./" || S_ISDIR(st.st_mode)) return true;
    found[rel] = S_ISREG(st.st_mode)   ? Kind::kRegular
                 : S_ISLNK(st.st_mode) ? Kind::kLink
                                       : Kind::kOther;
    return true;
  });
  return found;
}

// Checks each record against the file it names; fills `listed` with the
// relative paths the records name and returns how many files matched.
size_t CheckRecords(const std::vector<HashRecord>& records, const std::string& base,
                    const std::string& prefix, const std::map<std::string, Kind>& found,
                    std::set<std::string>& listed, Report& report) {
  size_t verified = 0;
  for (const HashRecord& r : records) {
    auto rel = BelowPrefix(r.path, prefix);
    if (!rel) {
      report.Problem("outside", fmt::format("{} (line {}): {}; not opened", Shown(r.path), r.line,
                                            rel.error()));
      continue;
    }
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
    auto it = found.find(*rel);
    if (it == found.end()) {
      report.Problem("missing", Shown(*rel));
      continue;
    }
    if (it->second == Kind::kLink) {
      report.Problem("link", fmt::format("{} is a symbolic link, not followed", Shown(*rel)));
      continue;
    }
    if (it->second == Kind::kOther) {
      report.Problem("not a file", fmt::format("{} is not a regular file", Shown(*rel)));
      continue;
    }
    auto digest = HashRegular(platform::JoinPath(base, *rel));
    if (!digest) {
      report.Problem("unreadable", fmt::format("{}: {}", Shown(*rel), digest.error()));
      continue;
    }
    if (*digest != r.sha256) {
      report.Problem("changed", fmt::format("{} (hashes.csv lists {}, the file has {})",
                                            Shown(*rel), r.sha256, *digest));
      continue;
    }
    report.Note("ok", Shown(*rel));
    ++verified;
  }
  return verified;
}

void ReportUnlisted(const std::map<std::string, Kind>& found, const std::set<std::string>& listed,
                    Report& report) {
  for (const auto& [rel, kind] : found) {
    if (rel == kHashList || listed.count(rel) != 0) continue;
    if (kind == Kind::kLink) {
      report.Problem("unlisted", fmt::format("{} (a symbolic link, not followed)", Shown(rel)));
    } else if (kind == Kind::kOther) {
      report.Problem("unlisted", fmt::format("{} (not a regular file)", Shown(rel)));
    } else {
      report.Problem("unlisted", Shown(rel));
    }
  }
}

}  // namespace

Outcome CheckFolder(const std::string& folder, Report& report) {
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

  const std::string list_path = platform::JoinPath(base, std::string(kHashList));
  auto list_text = ReadRegular(list_path);
  if (!list_text) {
    report.Unusable(fmt::format("cannot read the hash list: {}", list_text.error()));
    return Outcome::kUnusable;
  }
  auto records = ParseHashList(*list_text);
  if (!records) {
    report.Unusable(fmt::format("{} is malformed: {}", Shown(list_path), records.error()));
    return Outcome::kUnusable;
  }

  const std::string prefix = AcquisitionPrefix(base, *records, report);
  const std::map<std::string, Kind> found = FindEntries(base, report);
  std::set<std::string> listed;
  const size_t verified = CheckRecords(*records, base, prefix, found, listed, report);
  ReportUnlisted(found, listed, report);

  if (report.problems() == 0) {
    report.Say(
        fmt::format("Verified: all {} files listed in hashes.csv match, and no file is "
                    "unlisted.",
                    verified));
    return Outcome::kVerified;
  }
  report.Say(fmt::format("Verification FAILED: {}.", report.Tally()));
  return Outcome::kFailed;
}

}  // namespace kestrel::verify
