#include "modules/copy.h"

#include "adb/runner.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::modules {

bool ContainsNoCase(std::string_view text, std::string_view pattern) {
  std::string wanted = ToLower(pattern);
  for (const auto& line : Split(text, '\n')) {
    if (ToLower(line).find(wanted) != std::string::npos) return true;
  }
  return false;
}

namespace {

bool Unsafe(unsigned char c) { return c < 0x20 || c == 0x7f || c == '\\' || c == '%'; }

}  // namespace

std::string SafeName(std::string_view relative) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(relative.size());
  for (unsigned char c : relative) {
    if (Unsafe(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> NameBelow(std::string_view folder, std::string_view relative) {
  std::string name = platform::CleanPath(std::string(folder) + "/" + SafeName(relative));
  if (!name.starts_with(std::string(folder) + "/")) return std::nullopt;
  return name;
}

std::string Printable(std::string_view path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return Quote(path);
  }
  return std::string(path);
}

Status MakeFolders(acquisition::Store& store, const std::string& name) {
  size_t at = 0;
  while (true) {
    at = name.find('/', at + 1);
    if (auto s = store.MakeFolder(name.substr(0, at)); !s) return s;
    if (at == std::string::npos) return {};
  }
}

namespace {

// Runs a find over `folder` with `filter` words, NUL-separated where the
// device's find knows -print0; otherwise one name per line ("find:"
// complaints dropped).
Status FindNames(adb::ADB& adb, const std::string& folder, std::vector<std::string> filter,
                 std::vector<std::string>& names) {
  std::vector<std::string> words = {"find", adb::shellQuote(folder)};
  words.insert(words.end(), filter.begin(), filter.end());
  auto nul_words = words;
  nul_words.insert(nul_words.end(), {"-print0", "2>", "/dev/null"});
  StringWriter out;
  Status s = adb.ShellTo(nul_words, &out);
  if (!out.str().empty() || (!s && adb::IsIncomplete(s.error()))) {
    auto listed = Split(out.str(), '\0');
    // A name cut off by the end of a cut listing is no name.
    if (!out.str().ends_with('\0') && !listed.empty()) listed.pop_back();
    for (auto& name : listed) {
      if (!name.empty()) names.push_back(std::move(name));
    }
    // An exit status alone means a folder below could not be read: what
    // find printed is still true.
    if (!s && adb::IsIncomplete(s.error())) return s;
    return {};
  }
  words.insert(words.end(), {"2>", "/dev/null"});
  StringWriter lines;
  s = adb.ShellTo(words, &lines);
  for (auto& line : Split(lines.str(), '\n')) {
    if (line.empty() || line.starts_with("find:")) continue;
    names.push_back(std::move(line));
  }
  if (!s && adb::IsIncomplete(s.error())) return s;
  return {};
}

// Makes the output, and its folders, only when the first byte arrives.
class LazyOutput : public Writer {
 public:
  LazyOutput(acquisition::Store& store, std::string name) : store_(store), name_(std::move(name)) {}

  Status Write(std::string_view data) override {
    if (data.empty()) return {};
    if (auto s = Open(); !s) return s;
    bytes_ += data.size();
    if (auto s = out_->Write(data); !s) {
      failed_ = true;
      return s;
    }
    return {};
  }

  Status Open() {
    if (out_) return {};
    Status s;
    if (auto slash = name_.rfind('/'); slash != std::string::npos) {
      s = MakeFolders(store_, name_.substr(0, slash));
    }
    if (s) {
      auto out = store_.Create(name_);
      if (out) {
        out_ = std::move(*out);
      } else {
        s = std::unexpected(out.error());
      }
    }
    if (!s) failed_ = true;
    return s;
  }

  Status Close() {
    if (!out_) return {};
    if (auto s = out_->Close(); !s) {
      failed_ = true;
      return s;
    }
    return {};
  }

  bool opened() const { return out_ != nullptr; }
  bool failed() const { return failed_; }
  uint64_t bytes() const { return bytes_; }

 private:
  acquisition::Store& store_;
  std::string name_;
  std::unique_ptr<acquisition::Output> out_;
  uint64_t bytes_ = 0;
  bool failed_ = false;
};

}  // namespace

DeviceListing ListForCopy(adb::ADB& adb, const std::string& folder) {
  DeviceListing listing;
  listing.status = FindNames(adb, folder, {}, listing.paths);
  if (listing.paths.empty()) return listing;
  std::vector<std::string> folders;
  if (auto s = FindNames(adb, folder, {"-type", "d"}, folders); !s && listing.status) {
    listing.status = s;
  }
  listing.folders.insert(folders.begin(), folders.end());
  return listing;
}

std::string NotCopiedReason(const CopyResult& copied) {
  std::string why = copied.status ? std::string() : copied.status.error().message();
  if (!copied.stored) return why;
  return fmt::format("incomplete, {} bytes kept: {}", copied.bytes, why);
}

std::string WhyUnreadable(adb::ADB& adb, const std::string& path) {
  std::string q = adb::shellQuote(path);
  auto out = adb.Shell({fmt::format(
      "if [ -d {0} ]; then echo 'Is a directory'; elif [ ! -e {0} ]; then echo 'No such file or "
      "directory'; elif [ ! -r {0} ]; then echo 'Permission denied'; fi",
      q)});
  if (!out) return "";
  return out.text;
}

CopyResult CopyDeviceFile(acquisition::Acquisition& acq, const std::string& device_path,
                          const std::string& name) {
  std::optional<acquisition::StreamingPuller> own;
  const acquisition::StreamingPuller* puller = acq.Puller.get();
  if (puller == nullptr) {
    own.emplace(acq.Adb->ExePath, acq.Adb->Serial, acquisition::kMaxPullMemory, *acq.Adb->runner);
    puller = &*own;
  }
  LazyOutput out(*acq.store, name);
  Status s = puller->PullToWriter(device_path, &out);
  // An empty file that was read whole is an empty output; a failure before
  // the first byte leaves none.
  if (s) s = out.Open();
  Status closed = out.Close();
  if (s) s = closed;

  CopyResult r;
  r.stored = out.opened();
  r.bytes = out.bytes();
  r.store_failed = out.failed();
  if (!s && !r.store_failed && !adb::IsIncomplete(s.error())) {
    // The device's cat failed; its own words went to /dev/null (they would
    // have mixed into the data), so the device is asked why.
    if (std::string why = WhyUnreadable(*acq.Adb, device_path); !why.empty()) {
      s = std::unexpected(Error(why));
    }
  }
  r.status = std::move(s);
  return r;
}

}  // namespace kestrel::modules
