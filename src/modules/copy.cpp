#include "modules/copy.h"

#include <algorithm>
#include <map>

#include "adb/runner.h"
#include "archive/tar_reader.h"
#include "log/logger.h"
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
  const acquisition::StreamingPuller* puller = &acq.puller();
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

namespace kestrel::modules {
namespace {

// The longest device command line of one batch (adb and the device's shell
// take far more; this keeps each command small).
constexpr size_t kMaxBatchCommand = 16 * 1024;

// The member name a device's tar gives `path`: leading slashes removed.
std::string MemberName(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

// What the device's tar said about `path` on its standard error ("tar:
// can't open 'P': Permission denied", "tar: P: No such file or directory"):
// the words after the name; empty when it named the file nowhere.
std::string TarReason(std::string_view errors, std::string_view path) {
  for (const std::string& lead : {"'" + std::string(path) + "': ", std::string(path) + ": "}) {
    for (size_t at = errors.find(lead); at != std::string_view::npos;
         at = errors.find(lead, at + 1)) {
      // The name must start where tar's words put it: after "tar: " or
      // after the "can't open " of the quoted form.
      if (lead.front() != '\'' && (at < 5 || errors.substr(at - 5, 5) != "tar: ")) continue;
      std::string_view rest = errors.substr(at + lead.size());
      rest = rest.substr(0, rest.find('\n'));
      if (!rest.empty()) return std::string(TrimSpace(rest));
    }
  }
  return "";
}

// One batch: the files it asks for and what became of each. With staging,
// a file's bytes are held (up to the limit) until it ended: whole, its
// output is made under its name; cut, under its name with ".partial", so
// that no output under a whole copy's name holds part of a file. Past the
// limit the output is made under its name and the rest streams into it.
class Unpacker : public archive::TarHandler {
 public:
  Unpacker(acquisition::Store& store, const std::vector<FileToCopy>& files,
           const std::vector<size_t>& batch, std::vector<CopyResult>& results, uint64_t stage)
      : store_(store), files_(files), results_(results) {
    for (size_t i : batch) wanted_.emplace(MemberName(files[i].device_path), i);
    sink_.self = this;
    sink_.stage = stage;
  }

  Result<Writer*> Begin(const archive::TarMember& m) override {
    auto it = wanted_.find(m.name);
    if (it == wanted_.end()) {
      return Failf("the device's tar sent {}, which was not asked for", Printable(m.name));
    }
    size_t i = it->second;
    wanted_.erase(it);
    if (!m.regular()) {
      kinds_[i] = m;
      return nullptr;
    }
    current_ = i;
    out_.reset();
    mtime_ = m.mtime;
    sink_.Reset();
    if (sink_.stage > 0) return &sink_;
    if (auto s = Open(files_[i].name); !s) return &discard_;
    return &sink_;
  }

  Status End(const archive::TarMember&) override {
    Close({});
    return {};
  }

  // Ends the file whose content is being read: whole (`failure` empty), or
  // cut with `failure`, what arrived kept. Nothing when no file is open.
  void Close(const Status& failure) {
    if (!current_) return;
    size_t i = *current_;
    CopyResult& r = results_[i];
    if (!out_ && !r.store_failed) {
      // Staged: the output is made now, under the name that says what it is.
      std::string name = files_[i].name;
      if (!failure) {
        name += ".partial";
        r.kept_as = name;
      }
      if (auto s = Open(name); s) {
        if (auto w = out_->Write(sink_.staged); !w) sink_.Failed(w);
      }
    }
    current_.reset();
    if (!out_) return;  // the output failed; its result says so
    r.bytes = sink_.bytes;
    Status closed = out_->Close();
    out_.reset();
    if (sink_.failed) {
      r.store_failed = true;
      r.status = sink_.failure;
    } else if (!failure) {
      r.status = failure;
    } else if (!closed) {
      r.status = closed;
      r.store_failed = true;
    } else {
      r.status = {};
    }
  }

  // Files the stream did not hold as regular files, by member name.
  const std::map<std::string, size_t>& missing() const { return wanted_; }
  // Files the stream held as something else (a link, a device, a FIFO).
  const std::map<size_t, archive::TarMember>& kinds() const { return kinds_; }

 private:
  // Makes output `name` (and its folders) for the current file.
  Status Open(const std::string& name) {
    CopyResult& r = results_[*current_];
    Status s;
    if (auto slash = name.rfind('/'); slash != std::string::npos) {
      s = MakeFolders(store_, name.substr(0, slash));
    }
    if (s) {
      auto out = mtime_ ? store_.CreateDated(name, {mtime_->seconds, mtime_->nanoseconds})
                        : store_.Create(name);
      if (out) {
        out_ = std::move(*out);
      } else {
        s = std::unexpected(out.error());
      }
    }
    if (!s) {
      // This file's output failed: its content is passed over, the others
      // still arrive.
      r.status = s;
      r.store_failed = true;
      return s;
    }
    r.stored = true;
    return {};
  }

  struct Sink : Writer {
    Unpacker* self = nullptr;
    uint64_t stage = 0;
    std::string staged;
    uint64_t bytes = 0;
    bool failed = false;
    Status failure;
    void Reset() {
      std::string().swap(staged);
      bytes = 0;
      failed = false;
      failure = {};
    }
    void Failed(const Status& s) {
      failed = true;
      failure = s;
    }
    Status Write(std::string_view data) override {
      if (!self->out_) {
        if (staged.size() + data.size() <= stage) {
          staged.append(data);
          bytes += data.size();
          return {};
        }
        // Past the limit: streamed under the file's own name from here.
        if (auto s = self->Open(self->files_[*self->current_].name); !s) return s;
        if (auto s = self->out_->Write(staged); !s) {
          Failed(s);
          return s;
        }
        std::string().swap(staged);
      }
      if (auto s = self->out_->Write(data); !s) {
        Failed(s);
        return s;
      }
      bytes += data.size();
      return {};
    }
  } sink_;
  struct Discard : Writer {
    Status Write(std::string_view) override { return {}; }
  } discard_;

  acquisition::Store& store_;
  const std::vector<FileToCopy>& files_;
  std::vector<CopyResult>& results_;
  std::map<std::string, size_t> wanted_;
  std::map<size_t, archive::TarMember> kinds_;
  std::optional<size_t> current_;
  std::optional<archive::TarTime> mtime_;
  std::unique_ptr<acquisition::Output> out_;
};

// Splits the files into batches whose quoted paths stay below the command
// size.
std::vector<std::vector<size_t>> Batches(const std::vector<FileToCopy>& files) {
  std::vector<std::vector<size_t>> out;
  size_t size = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    size_t word = adb::shellQuote(files[i].device_path).size() + 1;
    if (out.empty() || size + word > kMaxBatchCommand) {
      out.emplace_back();
      size = 0;
    }
    out.back().push_back(i);
    size += word;
  }
  return out;
}

// Where the device's tar leaves its complaints for the time of one batch.
std::string ErrorFile(const acquisition::Acquisition& acq) {
  std::string folder = acq.TmpDir;
  if (!folder.starts_with('/') || !folder.ends_with('/')) folder = "/data/local/tmp/";
  auto id = acquisition::NewUUID();
  return folder + ".kestrel-tar-" + (id ? *id : std::string("errors")) + ".txt";
}

enum class Batch { kDone, kNoTar };

// One tar stream for `batch`; fills the results of the files it settled and
// adds the others to `alone` (copied one by one afterwards).
Batch StreamBatch(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                  const std::vector<size_t>& batch, std::vector<CopyResult>& results,
                  std::vector<size_t>& alone, uint64_t stage) {
  const std::string errors_at = ErrorFile(acq);
  std::string line = "{ tar -c -f - --no-recursion --";
  for (size_t i : batch) line += " " + adb::shellQuote(files[i].device_path);
  line += " 2>" + adb::shellQuote(errors_at) + "; }";

  Unpacker unpacker(*acq.store, files, batch, results, stage);
  archive::TarReader reader(unpacker);
  struct Counting : Writer {
    Writer* to;
    uint64_t bytes = 0;
    Status Write(std::string_view data) override {
      bytes += data.size();
      return to->Write(data);
    }
  } counting;
  counting.to = &reader;
  Status ran = acq.Adb->runner->Run(acq.Adb->CommandLine({"exec-out", line}), &counting);
  Status read = reader.Finish();
  const bool cut = !ran && adb::IsIncomplete(ran.error());

  // The device's own words, read whatever happened, and the file removed.
  std::string q = adb::shellQuote(errors_at);
  auto said = acq.Adb->Shell({"cat " + q + " 2>/dev/null; rm -f " + q});
  std::string errors = said ? said.text : "";

  if (!cut && !ran && counting.bytes == 0) {
    // Nothing came: the device has no tar, or its tar refuses the options.
    log::Debugf("The device's tar did not stream the files ({}: {}); copying them one by one",
                ran.error(), errors.empty() ? "no words" : Printable(TrimSpace(errors)));
    alone.insert(alone.end(), batch.begin(), batch.end());
    return Batch::kNoTar;
  }
  if (cut) {
    unpacker.Close(ran);
  } else if (!read) {
    unpacker.Close(Status(std::unexpected(read.error())));
    log::Debugf("The device's tar stream ended early: {}", read.error());
  }
  for (const auto& [member, i] : unpacker.missing()) {
    if (cut) {
      // The link is gone: the rest did not arrive.
      results[i].status = ran;
      continue;
    }
    if (!read || !said) {
      alone.push_back(i);
      continue;
    }
    if (std::string why = TarReason(errors, files[i].device_path); !why.empty()) {
      results[i].status = std::unexpected(Error(why));
    } else {
      alone.push_back(i);
    }
  }
  size_t whole = 0;
  for (size_t i : batch) whole += results[i].status && results[i].stored;
  log::Debugf("One tar stream for {} files: {} arrived whole", batch.size(), whole);
  for (const auto& [i, member] : unpacker.kinds()) {
    if (member.type == '1' || member.type == '2') {
      // A link is read through, as a file copied alone always was.
      alone.push_back(i);
    } else {
      results[i].status = Failf("not a regular file on the device: {}", member.Describe());
    }
  }
  return Batch::kDone;
}

}  // namespace

StreamedFiles StreamDeviceFiles(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                                uint64_t stage) {
  StreamedFiles out;
  out.results.resize(files.size());
  bool tar = true;
  // A path listed twice is copied twice, the second time alone.
  std::set<std::string> seen;
  std::vector<FileToCopy> once;
  std::vector<size_t> index;
  for (size_t i = 0; i < files.size(); ++i) {
    if (seen.insert(MemberName(files[i].device_path)).second) {
      once.push_back(files[i]);
      index.push_back(i);
    } else {
      out.alone.push_back(i);
    }
  }
  std::vector<CopyResult> streamed(once.size());
  std::vector<size_t> streamed_alone;
  for (const auto& batch : Batches(once)) {
    if (!tar) {
      streamed_alone.insert(streamed_alone.end(), batch.begin(), batch.end());
      continue;
    }
    if (StreamBatch(acq, once, batch, streamed, streamed_alone, stage) == Batch::kNoTar) {
      tar = false;
    }
  }
  for (size_t k = 0; k < once.size(); ++k) out.results[index[k]] = std::move(streamed[k]);
  for (size_t k : streamed_alone) out.alone.push_back(index[k]);
  std::sort(out.alone.begin(), out.alone.end());
  return out;
}

std::vector<CopyResult> CopyDeviceFiles(acquisition::Acquisition& acq,
                                        const std::vector<FileToCopy>& files) {
  auto streamed = StreamDeviceFiles(acq, files);
  for (size_t i : streamed.alone) {
    streamed.results[i] = CopyDeviceFile(acq, files[i].device_path, files[i].name);
  }
  return std::move(streamed.results);
}

}  // namespace kestrel::modules
