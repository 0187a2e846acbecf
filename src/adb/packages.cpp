#include "adb/packages.h"

#include <charconv>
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
int64_t ParseUID(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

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
        auto sum = adb.Shell({tool, quoted});
        if (sum) *field = FirstWord(sum.text);
      }
    }
    files.push_back(std::move(f));
  }
  return files;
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
    return Wrapf(out.status.error(), "failed to launch `pm list packages` command: {}",
                 out.status.error());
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
    p.Files = getPackageFiles(adb, p.Name, fast);
    packages.push_back(std::move(p));
  }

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
  w.EndObject();
}

}  // namespace kestrel::adb
