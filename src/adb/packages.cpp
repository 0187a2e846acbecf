#include "adb/packages.h"

#include <iterator>
#include <map>
#include <set>

#include "adb/runner.h"
#include "log/logger.h"
#include "util/strings.h"

namespace kestrel::adb {
namespace {

std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// The decimal number, or 0 when the text is anything else.
int64_t ParseUID(std::string_view s) { return ParseDecimal<int64_t>(s).value_or(0); }

std::string FirstWord(std::string_view text) { return std::string(text.substr(0, text.find(' '))); }

}  // namespace

std::vector<PackageFile> getPackageFiles(ADB& adb, const std::string& name, bool fast) {
  std::vector<PackageFile> files;
  auto out = adb.Shell({"pm", "path", shellQuote(name)});
  if (!out) {
    log::Errorf("Failed to get file paths for package {}: {}: {}", name, out.status.error(),
                out.text);
    return files;
  }
  for (const auto& raw : Split(out.text, '\n')) {
    std::string_view path = StripPrefix(TrimSpace(raw), "package:");
    if (path.empty()) continue;
    PackageFile f;
    f.Path = std::string(path);
    if (!fast) {
      std::string quoted = shellQuote(f.Path);
      std::pair<const char*, std::string*> sums[] = {{"md5sum", &f.MD5},
                                                     {"sha1sum", &f.SHA1},
                                                     {"sha256sum", &f.SHA256},
                                                     {"sha512sum", &f.SHA512}};
      for (auto& [tool, field] : sums) {
        auto sum = adb.Shell({tool, quoted}, kFixedAnswerLimit);
        if (sum) *field = FirstWord(sum.text);
      }
    }
    files.push_back(std::move(f));
  }
  return files;
}

namespace {

constexpr std::string_view kBegin = "<<kestrel-pkg ";
constexpr std::string_view kEnd = ">>kestrel-pkg ";

bool IsHex(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// `pm path` for many packages in one command. Returns, per package, its
// answer lines and exit status; a package whose end marker never arrived is
// missing from the map.
std::map<std::string, std::pair<int, std::vector<std::string>>> PathsOf(
    ADB& adb, const std::vector<Package>& packages, const std::vector<size_t>& batch) {
  std::string script = "for p in";
  for (size_t i : batch) script += " " + shellQuote(packages[i].Name);
  script += "; do echo \"" + std::string(kBegin) + "$p\"; pm path \"$p\" 2>&1; echo \"" +
            std::string(kEnd) + "$?\"; done";
  auto out = adb.Shell({script});
  if (!out) log::Debugf("batched `pm path` ended with: {}", out.status.error());
  std::map<std::string, std::pair<int, std::vector<std::string>>> answers;
  std::string current;
  std::vector<std::string> lines;
  bool open = false;
  for (const auto& raw : Split(out.text, '\n')) {
    std::string_view line = raw;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kBegin)) {
      current = std::string(line.substr(kBegin.size()));
      lines.clear();
      open = true;
    } else if (open && line.starts_with(kEnd)) {
      int status = static_cast<int>(ParseUID(TrimSpace(line.substr(kEnd.size()))));
      answers[current] = {status, std::move(lines)};
      lines.clear();
      open = false;
    } else if (open) {
      lines.push_back(std::string(line));
    }
  }
  return answers;
}

// The four digest tools over many files, one device command per batch: the
// batch's paths are set once as the shell's positional parameters, and each
// tool's answer ("<hex>  <path>" per file it could read) follows a line
// "TOKEN TOOL" and ends with a line "TOKEN end STATUS". TOKEN is new for the
// call, so no file name can pass for a frame.
constexpr std::string_view kDigestTools[] = {"md5sum", "sha1sum", "sha256sum", "sha512sum"};
constexpr std::string PackageFile::*kDigestFields[] = {&PackageFile::MD5, &PackageFile::SHA1,
                                                       &PackageFile::SHA256, &PackageFile::SHA512};

std::string DigestScript(std::string_view token, const std::vector<std::string>& quoted,
                         const std::vector<size_t>& batch) {
  std::string script = "t=" + std::string(token) + "; set --";
  for (size_t i : batch) script += " " + quoted[i];
  script += "; for d in";
  for (std::string_view tool : kDigestTools) script += " " + std::string(tool);
  script += "; do echo \"$t $d\"; \"$d\" \"$@\"; s=$?; echo; echo \"$t end $s\"; done";
  return script;
}

void DigestsOf(ADB& adb, const std::vector<std::string>& paths,
               const std::map<std::string, std::vector<PackageFile*>>& files) {
  std::vector<std::string> quoted;
  for (const auto& p : paths) quoted.push_back(shellQuote(p));
  for (const auto& batch : Batches(quoted)) {
    const std::string token = "kestrel-digests-" + NewMarker();
    auto out = adb.Shell({DigestScript(token, quoted, batch)});
    if (!out) log::Debugf("batched digests ended with: {}", out.status.error());
    // What arrived counts, also from a tool that failed for some files or a
    // command cut short.
    const std::string open = token + " ", close = token + " end ";
    constexpr size_t kNone = std::size(kDigestTools);
    size_t tool = kNone;  // the tool whose answer is open
    std::vector<std::string> lines = Split(out.text, '\n');
    // The last line of a cut answer may be a path cut short, which could
    // name another file.
    if (!out && IsIncomplete(out.status.error()) && !lines.empty()) lines.pop_back();
    for (const auto& line : lines) {
      if (line.starts_with(close)) {
        std::string_view status = std::string_view(line).substr(close.size());
        if (tool != kNone && status != "0") {
          log::Debugf("batched `{}` ended with: exit status {}", kDigestTools[tool], status);
        }
        tool = kNone;
        continue;
      }
      if (line.starts_with(open)) {
        std::string_view name = std::string_view(line).substr(open.size());
        tool = kNone;
        for (size_t k = 0; k < kNone; ++k) {
          if (name == kDigestTools[k]) tool = k;
        }
        continue;
      }
      if (tool == kNone) continue;
      size_t gap = line.find("  ");
      if (gap == std::string::npos || !IsHex(std::string_view(line).substr(0, gap))) continue;
      auto it = files.find(line.substr(gap + 2));
      if (it == files.end()) continue;
      for (PackageFile* f : it->second) f->*kDigestFields[tool] = line.substr(0, gap);
    }
  }
}

// The base APK of every package, from one listing ("package:PATH=NAME"; a
// path may hold "=" itself, a name never does). Empty when the listing fails.
std::map<std::string, std::string> BasePaths(ADB& adb) {
  std::map<std::string, std::string> bases;
  auto out = adb.Shell({"pm", "list", "packages", "-f", "-u"});
  if (!out) {
    log::Debugf("`pm list packages -f` failed, asking `pm path` instead: {}", out.status.error());
    return bases;
  }
  for (const auto& raw : Split(out.text, '\n')) {
    std::string_view line = StripPrefix(TrimSpace(raw), "package:");
    size_t eq = line.rfind('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == line.size()) continue;
    std::string name(line.substr(eq + 1)), path(line.substr(0, eq));
    if (!path.starts_with('/')) continue;
    // A name listed twice (several users) keeps its first path.
    bases.emplace(std::move(name), std::move(path));
  }
  return bases;
}

// The split APKs ("split_*.apk") in each of `folders`, in one command per
// batch; the folders are the packages' own code folders.
std::map<std::string, std::vector<std::string>> SplitsIn(ADB& adb,
                                                         const std::vector<std::string>& folders) {
  std::map<std::string, std::vector<std::string>> splits;
  std::vector<std::string> quoted;
  for (const auto& f : folders) quoted.push_back(shellQuote(f));
  for (const auto& batch : Batches(quoted)) {
    std::string script = "for d in";
    for (size_t i : batch) script += " " + quoted[i];
    script += "; do for f in \"$d\"/split_*.apk; do [ -f \"$f\" ] && echo \"$f\"; done; done";
    auto out = adb.Shell({script});
    if (!out) log::Debugf("listing split APKs ended with: {}", out.status.error());
    for (const auto& line : Split(out.text, '\n')) {
      size_t slash = line.rfind('/');
      if (slash == std::string::npos || !line.ends_with(".apk")) continue;
      splits[line.substr(0, slash)].push_back(line);
    }
  }
  return splits;
}

// Fills in the files of the packages that the base listing names (and the
// splits in their own folders); returns the indexes of the others.
std::vector<size_t> FilesFromListings(ADB& adb, std::vector<Package>& packages) {
  // Base paths from one listing, splits from one listing of the packages'
  // own folders (a folder that holds several packages' APKs, such as
  // /system/framework, is no package's own); `pm path` only for the rest.
  auto bases = BasePaths(adb);
  std::map<std::string, std::vector<size_t>> owners;
  std::vector<size_t> ask;
  for (size_t i = 0; i < packages.size(); ++i) {
    auto it = bases.find(packages[i].Name);
    if (it == bases.end()) {
      ask.push_back(i);
      continue;
    }
    PackageFile f;
    f.Path = it->second;
    packages[i].Files.push_back(std::move(f));
    owners[it->second.substr(0, it->second.rfind('/'))].push_back(i);
  }
  std::vector<std::string> own;
  for (const auto& [folder, list] : owners) {
    if (list.size() == 1 && !folder.empty()) own.push_back(folder);
  }
  auto splits = SplitsIn(adb, own);
  for (const auto& folder : own) {
    Package& p = packages[owners[folder][0]];
    for (const auto& path : splits[folder]) {
      if (path == p.Files[0].Path) continue;
      PackageFile f;
      f.Path = path;
      p.Files.push_back(std::move(f));
    }
  }
  return ask;
}

// Fills in the files of packages `ask` from batched `pm path` answers; a
// package whose answer did not arrive is asked alone.
void FilesFromPmPath(ADB& adb, std::vector<Package>& packages, const std::vector<size_t>& ask,
                     bool fast) {
  std::vector<std::string> quoted;
  for (size_t i : ask) quoted.push_back(shellQuote(packages[i].Name));
  for (auto batch : Batches(quoted)) {
    for (size_t& b : batch) b = ask[b];
    auto answers = PathsOf(adb, packages, batch);
    for (size_t i : batch) {
      Package& p = packages[i];
      auto it = answers.find(p.Name);
      if (it == answers.end()) {
        log::Debugf("no batched `pm path` answer for {}: asking alone", p.Name);
        p.Files = getPackageFiles(adb, p.Name, fast);
        continue;
      }
      auto& [status, lines] = it->second;
      if (status != 0) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        log::Errorf("Failed to get file paths for package {}: exit status {}: {}", p.Name, status,
                    TrimSpace(text));
        continue;
      }
      for (const auto& raw : lines) {
        std::string_view path = StripPrefix(TrimSpace(raw), "package:");
        if (path.empty()) continue;
        PackageFile f;
        f.Path = std::string(path);
        p.Files.push_back(std::move(f));
      }
    }
  }
}

// The device's digests of every file that still lacks them (those asked
// alone have theirs).
void AddDigests(ADB& adb, std::vector<Package>& packages) {
  std::map<std::string, std::vector<PackageFile*>> files;
  std::vector<std::string> paths;
  for (auto& p : packages) {
    for (auto& f : p.Files) {
      if (!f.SHA256.empty() || !f.MD5.empty()) continue;
      if (files[f.Path].empty()) paths.push_back(f.Path);
      files[f.Path].push_back(&f);
    }
  }
  DigestsOf(adb, paths, files);
}

}  // namespace

void fillPackageFiles(ADB& adb, std::vector<Package>& packages, bool fast) {
  const std::vector<size_t> ask = FilesFromListings(adb, packages);
  FilesFromPmPath(adb, packages, ask, fast);
  if (!fast) AddDigests(adb, packages);
}

Result<std::vector<Package>> GetPackages(ADB& adb, bool fast) {
  struct Listing {
    std::vector<std::string> words;
    bool installer;
  };
  const Listing listings[] = {
      {{"pm", "list", "packages", "-U", "-u", "-i"}, true},
      {{"pm", "list", "packages", "-U", "-u"}, false},
      {{"pm", "list", "packages", "-U", "-u", "-i", "--user 0"}, true},
  };
  ADB::Output out;
  const Listing* used = nullptr;
  for (const auto& l : listings) {
    out = adb.Shell(l.words);
    if (out) {
      used = &l;
      break;
    }
  }
  if (used == nullptr) {
    return Wrap(out.status.error(), "failed to launch `pm list packages` command");
  }

  std::vector<Package> packages;
  for (const auto& line : Split(out.text, '\n')) {
    auto fields = Fields(line);
    if (fields.empty()) continue;
    Package p;
    p.Name = std::string(StripPrefix(fields[0], "package:"));
    if (p.Name.empty()) continue;
    // A line short of its layout's fields keeps the package, with what it has.
    if (used->installer) {
      if (fields.size() > 1) p.Installer = std::string(StripPrefix(fields[1], "installer="));
      if (fields.size() > 2) p.UID = ParseUID(StripPrefix(fields[2], "uid:"));
    } else if (fields.size() > 1) {
      p.UID = ParseUID(StripPrefix(fields[1], "uid:"));
    }
    packages.push_back(std::move(p));
  }
  fillPackageFiles(adb, packages, fast);

  const std::pair<const char*, std::optional<bool> Package::*> filters[] = {
      {"-d", &Package::Disabled}, {"-s", &Package::System}, {"-3", &Package::ThirdParty}};
  for (const auto& [flag, field] : filters) {
    auto listed = adb.Shell({"pm", "list", "packages", flag});
    std::vector<std::string> lines = Split(listed.text, '\n');
    // The last line of a cut listing may be a name cut short.
    if (!listed && IsIncomplete(listed.status.error()) && !lines.empty()) lines.pop_back();
    std::set<std::string_view> names;
    for (const auto& raw : lines) {
      std::string_view name = StripPrefix(TrimSpace(raw), "package:");
      if (!name.empty()) names.insert(name);
    }
    for (auto& p : packages) {
      if (names.contains(p.Name)) {
        p.*field = true;
      } else if (listed) {
        p.*field = false;
      }
    }
    if (!listed) {
      // Only a listing that ran to its end says which packages are not in
      // it: the others keep an unknown flag.
      log::Warning(fmt::format(
          "WARNING: Failed to get packages filtered by `{}`: {}: {}; packages it did not list "
          "have `{}` null",
          flag, listed.status.error(), TrimSpace(listed.text),
          flag == std::string_view("-d")   ? "disabled"
          : flag == std::string_view("-s") ? "system"
                                           : "third_party"));
    }
  }
  return packages;
}

void WritePackage(json::Writer& w, const Package& p) {
  w.BeginObject();
  w.Field("name", p.Name);
  w.Key("files");
  w.BeginArray();
  for (const auto& f : p.Files) {
    w.BeginObject();
    w.Field("path", f.Path);
    w.Field("local_name", f.LocalName);
    w.Field("md5", f.MD5);
    w.Field("sha1", f.SHA1);
    w.Field("sha256", f.SHA256);
    w.Field("sha512", f.SHA512);
    w.Field("error", f.Error);
    w.Field("verified_certificate", f.VerifiedCertificate);
    w.Key("certificate");
    apk::WriteCertificate(w, f.Certificate);
    w.Field("certificate_error", f.CertificateError);
    w.Field("trusted_certificate", f.TrustedCertificate);
    w.EndObject();
  }
  w.EndArray();
  w.Field("installer", p.Installer);
  w.Field("uid", p.UID);
  for (const auto& [key, flag] :
       {std::pair{"disabled", &p.Disabled}, std::pair{"system", &p.System},
        std::pair{"third_party", &p.ThirdParty}}) {
    w.Key(key);
    if (*flag) {
      w.Bool(**flag);
    } else {
      w.Null();
    }
  }
  w.Key("users");
  if (p.Users) {
    w.BeginArray();
    for (int64_t u : *p.Users) w.Int(u);
    w.EndArray();
  } else {
    w.Null();
  }
  w.EndObject();
}

}  // namespace kestrel::adb
