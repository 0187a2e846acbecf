#include "modules/copy.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "adb/runner.h"
#include "archive/tar_reader.h"
#include "console/progress.h"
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

// Makes the output, and its folders, only when the first byte arrives; the
// output keeps `modified` as its time when given.
class LazyOutput : public Writer {
 public:
  LazyOutput(acquisition::Store& store, std::string name,
             std::optional<acquisition::ModTime> modified)
      : store_(store), name_(std::move(name)), modified_(modified) {}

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
      auto out = modified_ ? store_.CreateDated(name_, *modified_) : store_.Create(name_);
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
  std::optional<acquisition::ModTime> modified_;
  std::unique_ptr<acquisition::Output> out_;
  uint64_t bytes_ = 0;
  bool failed_ = false;
};

}  // namespace

std::optional<acquisition::ModTime> ParseDeviceTime(std::string_view text) {
  // Year 9999 ends here; nothing on a phone is dated later.
  constexpr int64_t kLatest = 253402300799;
  auto digits = [](std::string_view d) {
    return !d.empty() &&
           std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view whole = text.substr(0, text.find('.'));
  std::string_view fraction;
  if (whole.size() < text.size()) {
    fraction = text.substr(whole.size() + 1);
    // GNU find prints ten digits, toybox nine; more is no time.
    if (!digits(fraction) || fraction.size() > 12) return std::nullopt;
  }
  if (!digits(whole) || whole.size() > 12) return std::nullopt;
  acquisition::ModTime t;
  for (char c : whole) t.seconds = t.seconds * 10 + (c - '0');
  if (t.seconds > kLatest) return std::nullopt;
  for (size_t i = 0; i < 9; ++i) {
    t.nanoseconds = t.nanoseconds * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  return t;
}

std::optional<acquisition::ModTime> DeviceListing::TimeOf(const std::string& path) const {
  auto it = times.find(path);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

namespace {

// The print format of the copy listing, one word of the device's shell: the
// kind and permissions as ls shows them, the modification time, the path,
// then a link's target (empty for anything else); each field ends in a NUL,
// so that any name is read whole.
constexpr std::string_view kCopyFormat = "'%M %T@ %p\\0%l\\0'";

// True for the kind and permissions as find's %M prints them ("-rw-r--r--",
// "drwxrwx--x", "lrwxrwxrwx", with set-id and sticky letters).
bool IsModeText(std::string_view mode) {
  if (mode.size() != 10 || std::string_view("-dlcbps").find(mode[0]) == std::string_view::npos) {
    return false;
  }
  return std::all_of(mode.begin() + 1, mode.end(), [](char c) {
    return std::string_view("-rwxsStT").find(c) != std::string_view::npos;
  });
}

enum class Printed { kListed, kNothing, kRefused };

// The listing from find's records: paths, folders, times and link targets
// in one command. kNothing when find printed nothing (a folder that is
// missing, or a find that refuses -printf: the caller cannot tell which);
// kRefused when the output holds records that find's format does not give
// (a find that does not know the format): nothing of it is used.
Printed ListWithTimes(adb::ADB& adb, const std::string& folder, DeviceListing& listing) {
  StringWriter out;
  Status s = adb.ShellTo(
      {"find", adb::shellQuote(folder), "-printf", std::string(kCopyFormat), "2>", "/dev/null"},
      &out);
  const bool cut = !s && adb::IsIncomplete(s.error());
  if (out.str().empty()) {
    if (cut) {
      listing.status = s;
      return Printed::kListed;
    }
    return Printed::kNothing;
  }
  auto fields = Split(out.str(), '\0');
  // find's own records end in a NUL each (the entry, then its link
  // target): what follows the last one is no record (the end of a cut
  // listing, or text that is not find's).
  size_t not_records = 0;
  if (!out.str().ends_with('\0') && !cut) {
    for (const auto& line : Split(fields.back(), '\n')) {
      if (!TrimSpace(line).empty()) ++not_records;
    }
  }
  fields.pop_back();
  if (fields.size() % 2 != 0) {
    // A record without its target field: cut off, or not find's format.
    if (!cut) ++not_records;
    fields.pop_back();
  }
  DeviceListing read;
  size_t untimed = 0;
  std::string example;
  // A record begins with its mode text, its time and a path.
  auto is_record = [](std::string_view r) {
    size_t blank = r.find(' ');
    size_t second = blank == std::string_view::npos ? blank : r.find(' ', blank + 1);
    return second != std::string_view::npos && second + 1 != r.size() &&
           IsModeText(r.substr(0, blank));
  };
  for (size_t k = 0; k + 1 < fields.size(); k += 2) {
    std::string_view record = fields[k];
    // Lines in front of a record that are not its beginning are skipped
    // alone; they cost neither the record nor the capability.
    while (!record.empty() && !is_record(record)) {
      size_t nl = record.find('\n');
      if (!TrimSpace(record.substr(0, nl)).empty()) ++not_records;
      record = nl == std::string_view::npos ? std::string_view() : record.substr(nl + 1);
    }
    if (record.empty()) continue;
    size_t blank = record.find(' ');
    size_t second = record.find(' ', blank + 1);
    std::string path(record.substr(second + 1));
    std::string_view time = record.substr(blank + 1, second - blank - 1);
    if (record[0] == 'd') read.folders.insert(path);
    if (record[0] == 'l') read.links.emplace(path, fields[k + 1]);
    if (record[0] == '-') {
      // Only a regular file's own time is its content's.
      if (auto t = ParseDeviceTime(time)) {
        read.times.emplace(path, *t);
      } else if (untimed++ == 0) {
        example = fmt::format("{}: {}", Printable(path), Quote(time.substr(0, 40)));
      }
    }
    read.paths.push_back(std::move(path));
  }
  if (untimed > 0) {
    log::Debugf("The listing of {} gave no usable modification time for {} files, such as {}",
                folder, untimed, example);
  }
  // Only output without one record of find's format is a find that does
  // not know the format.
  if (read.paths.empty() && not_records > 0 && !cut) return Printed::kRefused;
  if (not_records > 0) {
    log::Debugf("Skipped {} lines of the listing of {} that are not records", not_records,
                Printable(folder));
  }
  // Only output without one record of find's format is a find that does
  // not know the format.
  if (read.paths.empty() && not_records > 0 && !cut) return Printed::kRefused;
  if (not_records > 0) {
    log::Debugf("Skipped {} lines of the listing of {} that are not records", not_records,
                Printable(folder));
  }
  read.status = cut ? s : Status();
  // An exit status alone means a folder below could not be read: what find
  // printed is still true.
  listing = std::move(read);
  return Printed::kListed;
}

}  // namespace

DeviceListing ListForCopy(adb::ADB& adb, const std::string& folder) {
  DeviceListing listing;
  std::optional<bool>& prints = adb.tools.find_printf;
  bool refused = false;
  if (prints.value_or(true)) {
    switch (ListWithTimes(adb, folder, listing)) {
      case Printed::kListed:
        // A listing cut before its first record says nothing of find.
        if (!listing.paths.empty()) prints = true;
        return listing;
      case Printed::kNothing:
        // From a find known to print records: the folder is not there.
        if (prints) return listing;
        break;
      case Printed::kRefused:
        refused = true;
        break;
    }
  }
  listing.status = FindNames(adb, folder, {}, listing.paths);
  // A folder that find lists without records: find cannot print them.
  if (refused || (!prints && !listing.paths.empty())) {
    prints = false;
    log::Debug(
        "The device's find cannot print modification times (-printf); files read one by one "
        "keep the time of their copy");
  }
  if (listing.paths.empty()) return listing;
  std::vector<std::string> folders;
  if (auto s = FindNames(adb, folder, {"-type", "d"}, folders); !s && listing.status) {
    listing.status = s;
  }
  listing.folders.insert(folders.begin(), folders.end());
  // The links, each with its target: never read through.
  std::vector<std::string> links;
  if (auto s = FindNames(adb, folder, {"-type", "l"}, links); !s && listing.status) {
    listing.status = s;
  }
  for (const auto& link : links) {
    auto target = adb.Shell({"readlink", adb::shellQuote(link)});
    listing.links.emplace(link, target ? target.text : std::string());
  }
  return listing;
}

bool DeviceListing::EmptyFolder(const std::string& path) const {
  // A listing cut short cannot tell an empty folder from one whose files
  // it did not reach.
  if (!status) return false;
  std::string below = path.ends_with('/') ? path : path + "/";
  return std::none_of(paths.begin(), paths.end(), [&](const std::string& p) {
    return p.size() > below.size() && p.starts_with(below);
  });
}

void SayAppeared(std::string_view module, const std::string& device_path) {
  log::Infof(
      "{} appeared on the device after its folder was listed; {} copies it as it copies "
      "the listed files",
      Printable(device_path), module);
}

bool StoredAsIs(std::string_view folder, std::string_view relative, std::string_view name) {
  while (relative.starts_with('/')) relative.remove_prefix(1);
  return name == std::string(folder) + "/" + std::string(relative);
}

bool NoteCopyFacts(acquisition::Acquisition& acq, const std::string& module,
                   const std::string& device_path, const std::string& name, bool renamed,
                   const CopyResult& copied) {
  if (copied.link) {
    log::Infof("Not reading {}: it is a symbolic link to {} (recorded in run.json)",
               Printable(device_path), Printable(*copied.link));
    acq.NoteLink(module, device_path, *copied.link);
    return true;
  }
  if (copied.stored && (renamed || !copied.kept_as.empty())) {
    acq.NoteRenamed(module, device_path, copied.kept_as.empty() ? name : copied.kept_as);
  }
  return false;
}

void CopyTally::Add(const std::string& device_path, const CopyResult& copied) {
  if (copied || copied.link) {
    whole_ += copied.link ? 0 : 1;
    return;
  }
  if (copied.refused) return;
  ++failed_;
  if (copied.stored) ++partial_;
  if (first_.empty()) {
    first_ = fmt::format("{}: {}", Printable(device_path), NotCopiedReason(copied));
  }
}

void CopyTally::AddFailure(const std::string& what, const Error& e) {
  ++failed_;
  if (first_.empty()) first_ = fmt::format("{}: {}", what, e.message());
}

Status CopyTally::Outcome() const {
  if (failed_ == 0) return {};
  std::string text = fmt::format("{} of {} copies failed or were cut; the first: {}", failed_,
                                 failed_ + whole_, first_);
  if (whole_ + partial_ == 0) return std::unexpected(Error(std::move(text)));
  // Something arrived: the module is incomplete, as a cut command is.
  return std::unexpected(Error(std::move(text), adb::IncompleteError(0).code()));
}

std::string NotCopiedReason(const CopyResult& copied) {
  std::string why = copied.status ? std::string() : copied.status.error().message();
  if (!copied.stored) return why;
  return fmt::format("incomplete, {} bytes kept: {}", copied.bytes, why);
}

std::string WhyUnreadable(adb::ADB& adb, const std::string& path) {
  std::string q = adb::shellQuote(path);
  auto out =
      adb.Shell({fmt::format("if [ -d {0} ]; then echo 'Is a directory'; elif [ ! -e {0} ]; then "
                             "echo 'No such file or "
                             "directory'; elif [ ! -r {0} ]; then echo 'Permission denied'; fi",
                             q)},
                adb::kFixedAnswerLimit);
  if (!out) return "";
  return out.text;
}

namespace {

// CopyDeviceFile, with the bytes counted into `progress` when given.
CopyResult CopyAlone(acquisition::Acquisition& acq, const std::string& device_path,
                     const std::string& name, const std::optional<acquisition::ModTime>& modified,
                     console::Progress* progress) {
  const acquisition::StreamingPuller* puller = &acq.puller();
  LazyOutput out(*acq.store, name, modified);
  std::optional<console::ProgressWriter> counted;
  Writer* to = &out;
  if (progress != nullptr) {
    progress->SetDetail(device_path);
    to = &counted.emplace(&out, *progress);
  }
  Status s = puller->PullToWriter(device_path, to);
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
      r.refused = true;
    }
  }
  r.status = std::move(s);
  return r;
}

}  // namespace

CopyResult CopyDeviceFile(acquisition::Acquisition& acq, const std::string& device_path,
                          const std::string& name,
                          const std::optional<acquisition::ModTime>& modified) {
  return CopyAlone(acq, device_path, name, modified, nullptr);
}

}  // namespace kestrel::modules

namespace kestrel::modules {
namespace {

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

// A walk of whole folders by the device's tar: the member names below which
// its members lie (a folder's name with its slash, or a file's own name),
// with the folder each belongs to (none for a file), and every path that the
// folders' listings named (without a trailing slash).
struct Walk {
  const acquisition::Acquisition* acq = nullptr;
  std::vector<std::pair<std::string, const FolderToCopy*>> roots;
  std::unordered_set<std::string> listed;

  // The root that member `name` lies in, or null.
  const std::pair<std::string, const FolderToCopy*>* RootOf(std::string_view name) const {
    for (const auto& root : roots) {
      const std::string& r = root.first;
      if (!root.second) {
        if (name == r) return &root;
      } else if (r.empty() || name.starts_with(r) || std::string(name) + "/" == r) {
        return &root;
      }
    }
    return nullptr;
  }
};

// A device path without its trailing slashes ("/" stays).
std::string NoTrailingSlash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// What the device's tar said about a folder above `path` (one it could not
// open, so that it sent nothing below it), as "<reason> (the folder F)";
// empty when it named none.
std::string FolderReason(std::string_view errors, std::string_view path) {
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    std::string_view folder = path.substr(0, slash);
    for (const std::string& spelt : {std::string(folder), std::string(folder) + "/"}) {
      if (std::string why = TarReason(errors, spelt); !why.empty()) {
        return fmt::format("{} (the folder {})", why, Printable(folder));
      }
    }
  }
  return "";
}

// One batch: the files it asks for and what became of each. With staging,
// no output under a whole copy's name holds part of a file: a store that
// renames takes each file's bytes as they come under its name with
// ".partial" and gives the file its name once whole; otherwise a file no
// larger than the limit (its size is in its header) is held until it ended
// and then stored under its name, or with ".partial" when cut, and a larger
// one streams into its output under its name.
class Unpacker : public archive::TarHandler {
 public:
  // With `walk`, the files that appeared are added to `files` and
  // `results` (appeared()).
  Unpacker(acquisition::Store& store, std::vector<FileToCopy>& files,
           const std::vector<size_t>& batch, std::vector<CopyResult>& results, uint64_t stage,
           console::Progress& progress, const Walk* walk = nullptr)
      : store_(store), files_(files), results_(results), progress_(progress), walk_(walk) {
    for (size_t i : batch) wanted_.emplace(MemberName(files[i].device_path), i);
    sink_.self = this;
    sink_.stage = stage;
  }

  Result<Writer*> Begin(const archive::TarMember& m) override {
    auto it = wanted_.find(m.name);
    size_t i = 0;
    if (it != wanted_.end()) {
      i = it->second;
      wanted_.erase(it);
    } else {
      auto unasked = Unasked(m);
      if (!unasked) return std::unexpected(unasked.error());
      if (!*unasked) return nullptr;
      i = **unasked;
    }
    progress_.SetDetail(files_[i].device_path);
    if (!m.regular()) {
      kinds_[i] = m;
      return nullptr;
    }
    current_ = i;
    out_.reset();
    mtime_ = acquisition::MemberTime(m);
    sink_.Reset();
    renaming_ = false;
    const std::string& name = files_[i].name;
    if (sink_.stage > 0 && store_.Renames()) {
      // Written as it comes under the name of a cut copy, renamed once
      // whole: nothing is held in memory, whatever the file's size.
      renaming_ = true;
      if (auto s = Open(name + ".partial"); !s) return &discard_;
      return &sink_;
    }
    if (sink_.stage > 0 && m.size <= sink_.stage) {
      // The header gives the size: held in one piece until the file ended.
      sink_.staged.reserve(m.size);
      return &sink_;
    }
    if (auto s = Open(name); !s) return &discard_;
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
    if (!renaming_) return;
    const std::string partial = files_[i].name + ".partial";
    if (r.status) {
      if (Status named = store_.Rename(partial, files_[i].name); !named) {
        // The whole copy stays under the other name, which is said.
        r.status = Wrap(named.error(), "the whole copy could not take its name");
        r.store_failed = true;
        r.kept_as = partial;
      }
    } else {
      r.kept_as = partial;
    }
  }

  // Files the stream did not hold as regular files, by member name.
  const std::map<std::string, size_t>& missing() const { return wanted_; }
  // The files of a walk that no listing named, in the order they came.
  const std::vector<size_t>& appeared() const { return appeared_; }
  // Files the stream held as something else (a link, a device, a FIFO).
  const std::map<size_t, archive::TarMember>& kinds() const { return kinds_; }

 private:
  // A member that no file asked for. Outside a walk, or outside its
  // folders, it ends the reading. Inside: passed over (nothing) when it is
  // a folder, a path a listing named, kestrel's own file or a file of no
  // folder; otherwise a file that appeared since the listing, added to the
  // files (its index), or failed when it has no name below its folder.
  Result<std::optional<size_t>> Unasked(const archive::TarMember& m) {
    const auto* root = walk_ != nullptr ? walk_->RootOf(m.name) : nullptr;
    if (root == nullptr) {
      return Failf("the device's tar sent {}, which was not asked for", Printable(m.name));
    }
    const std::string path = NoTrailingSlash("/" + m.name);
    if (m.type == '5' || root->second == nullptr || walk_->listed.contains(path) ||
        !OwnFile(*walk_->acq, path).empty()) {
      return std::optional<size_t>();
    }
    std::optional<std::string> name;
    if (root->second->name_of) name = root->second->name_of(path);
    const size_t i = files_.size();
    files_.push_back({path, name.value_or(""), std::nullopt});
    results_.emplace_back();
    appeared_.push_back(i);
    if (!name) {
      // Never written; named as not copied, as a listed path that leads out
      // of its folder is.
      results_[i].status = Fail("the path leads out of its folder");
      results_[i].refused = true;
      return std::optional<size_t>();
    }
    return std::optional<size_t>(i);
  }

  // Makes output `name` (and its folders) for the current file.
  Status Open(const std::string& name) {
    CopyResult& r = results_[*current_];
    Status s;
    if (auto slash = name.rfind('/'); slash != std::string::npos) {
      // The files of one folder come one after another: its folders are
      // made once.
      std::string folder = name.substr(0, slash);
      if (folder != made_) {
        s = MakeFolders(store_, folder);
        if (s) made_ = std::move(folder);
      }
    }
    if (s) {
      auto out = mtime_ ? store_.CreateDated(name, *mtime_) : store_.Create(name);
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
  std::vector<FileToCopy>& files_;
  std::vector<CopyResult>& results_;
  console::Progress& progress_;
  const Walk* walk_;
  std::string made_;  // the folder of the last output made, with its parents
  std::vector<size_t> appeared_;
  std::map<std::string, size_t> wanted_;
  std::map<size_t, archive::TarMember> kinds_;
  std::optional<size_t> current_;
  std::optional<acquisition::ModTime> mtime_;
  std::unique_ptr<acquisition::Output> out_;
  // The current file is written under "<name>.partial" and renamed whole.
  bool renaming_ = false;
};

// Splits the files into batches of command lines (adb::Batches).
std::vector<std::vector<size_t>> Batches(const std::vector<FileToCopy>& files) {
  std::vector<std::string> quoted;
  quoted.reserve(files.size());
  for (const auto& f : files) quoted.push_back(adb::shellQuote(f.device_path));
  return adb::Batches(quoted);
}

constexpr std::string_view kErrorFileLead = ".kestrel-tar-";

// The folder of kestrel's scratch files on the device.
std::string ScratchFolder(const acquisition::Acquisition& acq) {
  std::string folder = acq.TmpDir;
  if (!folder.starts_with('/') || !folder.ends_with('/')) folder = "/data/local/tmp/";
  return folder;
}

// Where the device's tar leaves its complaints for the time of one batch.
std::string ErrorFile(const acquisition::Acquisition& acq) {
  auto id = acquisition::NewUUID();
  return ScratchFolder(acq) + std::string(kErrorFileLead) + (id ? *id : std::string("errors")) +
         ".txt";
}

}  // namespace

std::string OwnFile(const acquisition::Acquisition& acq, const std::string& device_path) {
  if (acq.Collector && !acq.Collector->ExePath.empty() && device_path == acq.Collector->ExePath) {
    return "the collector program kestrel pushed for this run";
  }
  const std::string folder = ScratchFolder(acq);
  if (device_path.starts_with(folder)) {
    std::string_view base = std::string_view(device_path).substr(folder.size());
    if (base.starts_with(kErrorFileLead) && base.ends_with(".txt") &&
        base.find('/') == std::string_view::npos) {
      return "a file in which kestrel has the device's tar write its complaints";
    }
  }
  return "";
}

namespace {

// True when a tar command that sent nothing failed because the device's
// shell cannot find or run tar: exit status 127 or 126, or the shell's "not
// found" about tar in `errors` (what the command said on its standard
// error). A name from the phone cannot pass for that: tar quotes the names
// it complains about, and the words must end the line.
bool TarIsMissing(const Error& failure, std::string_view errors) {
  std::string_view text = failure.message();
  for (std::string_view status : {"exit status 127", "exit status 126"}) {
    if (text.starts_with(status) && (text.size() == status.size() || text[status.size()] == ':')) {
      return true;
    }
  }
  for (const auto& line : Split(errors, '\n')) {
    std::string_view l = TrimSpace(line);
    for (std::string_view words :
         {"tar: not found", "tar: inaccessible or not found", "tar: command not found"}) {
      if (l.ends_with(words) &&
          (l.size() == words.size() || l.substr(0, l.size() - words.size()).ends_with(": "))) {
        return true;
      }
    }
  }
  return false;
}

enum class Batch { kDone, kNoTar };

// One tar stream for `batch`; fills the results of the files it settled and
// adds the others to `alone` (copied one by one afterwards). The bytes of
// the stream count into `progress`, which is hidden before anything is
// logged.
//
// With `walk`, the device's tar walks the walk's roots instead of taking the
// batch's names; files that appeared are added to `files` and `results`, and
// a listed file that a whole walk left out without a reason is added to
// `unseen` (what became of it is the device's to say).
Batch StreamBatch(acquisition::Acquisition& acq, std::vector<FileToCopy>& files,
                  const std::vector<size_t>& batch, std::vector<CopyResult>& results,
                  std::vector<size_t>& alone, uint64_t stage, console::Progress& progress,
                  const Walk* walk = nullptr, std::vector<size_t>* unseen = nullptr) {
  // The device's tar says what it could not send in a file of its own (its
  // standard error would mix with the stream). A tar that sent everything
  // removes that file in the same command; otherwise it is read afterwards.
  const std::string errors_file = ErrorFile(acq);
  const std::string errors_at = adb::shellQuote(errors_file);
  std::string line = walk != nullptr ? "{ tar -c -f - --" : "{ tar -c -f - --no-recursion --";
  if (walk != nullptr) {
    for (const auto& [member, folder] : walk->roots) {
      line += " " + adb::shellQuote(folder ? folder->device_path : "/" + member);
    }
  } else {
    for (size_t i : batch) line += " " + adb::shellQuote(files[i].device_path);
  }
  line += " 2>" + errors_at + " && rm -f " + errors_at + "; }";

  Unpacker unpacker(*acq.store, files, batch, results, stage, progress, walk);
  archive::TarReader reader(unpacker);
  // Counts the stream's bytes; after the archive's end only the zeros that
  // fill tar's last record may follow: anything more ends the command.
  struct Counting : Writer {
    Writer* to;
    archive::TarReader* reader;
    console::Progress* progress;
    uint64_t bytes = 0;
    uint64_t after_end = 0;
    bool overran = false;
    Status Write(std::string_view data) override {
      bytes += data.size();
      progress->Add(data.size());
      if (!reader->ended()) {
        // The archive may end inside this piece: the reader takes what it
        // needs and the rest is looked at below.
        uint64_t before = reader->consumed();
        if (auto s = to->Write(data); !s) return s;
        if (!reader->ended()) return {};
        data.remove_prefix(reader->consumed() - before);
      }
      after_end += data.size();
      bool zeros = std::all_of(data.begin(), data.end(), [](char c) { return c == '\0'; });
      // A tar record is 20 blocks: at most that much fill follows the end.
      if (zeros && after_end <= 20 * 512) return {};
      overran = true;
      return Fail("the device's tar sent more after the end of its archive");
    }
  } counting;
  counting.to = &reader;
  counting.reader = &reader;
  counting.progress = &progress;
  Status ran = acq.Adb->runner->Run(acq.Adb->CommandLine({"exec-out", line}), &counting);
  Status read = reader.Finish();
  if (counting.overran) {
    // Whatever the command sends after its archive is not read: the
    // command was ended, and the archive stands as it was received.
    log::Debugf(
        "The device's tar sent {} bytes after the end of its archive; the command was ended "
        "there (a protocol fault)",
        counting.after_end);
  }
  const bool cut = !ran && !counting.overran && adb::IsIncomplete(ran.error());

  // The device's own words when the command failed, and the file removed.
  // The file is kestrel's own on the phone: on record either way.
  const std::string& errors_path = errors_file;
  std::string errors;
  bool errors_read = true;
  if (ran) {
    acq.Adb->NoteChange({.action = "write and remove",
                         .path = errors_path,
                         .outcome = "ok",
                         .note = "the complaints of the device's tar, removed by the same command"},
                        adb::ADB::Said::kDebug);
  } else {
    acq.Adb->NoteChange({.action = "write",
                         .path = errors_path,
                         .outcome = ran.error().message(),
                         .note = "the complaints of the device's tar"},
                        adb::ADB::Said::kDebug);
    auto said = acq.Adb->Shell({"cat " + errors_at + " 2>/dev/null; rm -f " + errors_at});
    errors = said ? said.text : "";
    errors_read = static_cast<bool>(said);
    acq.Adb->NoteChange(
        {.action = "remove",
         .path = errors_path,
         .outcome = said ? std::string("ok")
                         : said.status.error().message() + " (it may stay on the device)",
         .note = "the complaints of the device's tar, read"},
        adb::ADB::Said::kDebug);
  }
  progress.Hide();

  if (!cut && !ran && !counting.overran && counting.bytes == 0) {
    // Nothing came: the device has no tar, or its tar refuses the options.
    std::string words = errors.empty() ? "no words" : Printable(TrimSpace(errors));
    if (TarIsMissing(ran.error(), errors)) {
      acq.Adb->tools.no_tar = true;
      log::Debugf(
          "The device has no tar ({}: {}); its files are copied one by one for the rest of the "
          "run",
          ran.error(), words);
    } else if (walk != nullptr) {
      acq.Adb->tools.tar_cannot_walk = true;
      log::Debugf(
          "The device's tar did not stream whole folders ({}: {}); their files are sent in "
          "batches of names for the rest of the run",
          ran.error(), words);
    } else {
      log::Debugf("The device's tar did not stream the files ({}: {}); copying them one by one",
                  ran.error(), words);
    }
    alone.insert(alone.end(), batch.begin(), batch.end());
    return Batch::kNoTar;
  }
  if (cut) {
    unpacker.Close(ran);
  } else if (!read) {
    unpacker.Close(Status(std::unexpected(read.error())));
    log::Debugf("The device's tar stream ended early: {}", read.error());
  }
  // A stream that was cut (the link dropped, the stall limit, no end
  // marker) says nothing of the files it did not send: while the device
  // still answers (it did to the question for tar's complaints), they are
  // copied one by one; otherwise the cut is their failure too.
  const bool answers = errors_read;
  if (cut) {
    log::Debugf("The device's tar stream was cut ({}); {}", ran.error(),
                answers ? "the device still answers: the files it did not send are copied one "
                          "by one"
                        : "the device no longer answers");
  }
  for (const auto& [member, i] : unpacker.missing()) {
    if (cut && !answers) {
      results[i].status = Wrap(ran.error(),
                               "not sent before the stream was cut, and the device "
                               "no longer answers");
      continue;
    }
    if (cut || !read || !errors_read) {
      alone.push_back(i);
      continue;
    }
    if (std::string why = TarReason(errors, files[i].device_path); !why.empty()) {
      results[i].status = std::unexpected(Error(why));
      results[i].refused = true;
    } else if (walk == nullptr) {
      alone.push_back(i);
    } else if (std::string above = FolderReason(errors, files[i].device_path); !above.empty()) {
      results[i].status = std::unexpected(Error(above));
      results[i].refused = true;
    } else {
      unseen->push_back(i);
    }
  }
  size_t whole = 0;
  for (size_t i : batch) whole += results[i].status && results[i].stored;
  if (walk != nullptr) {
    log::Debugf("One tar stream for {} files: {} arrived whole; {} more appeared since the listing",
                batch.size(), whole, unpacker.appeared().size());
  } else {
    log::Debugf("One tar stream for {} files: {} arrived whole", batch.size(), whole);
  }
  for (const auto& [i, member] : unpacker.kinds()) {
    if (member.type == '2') {
      // A symbolic link is recorded with its target, never read through:
      // it may lead anywhere (a device, a file of any size).
      results[i].status = {};
      results[i].link = member.link;
    } else if (member.type == '1') {
      // A hard link is the file itself, sent before under another name.
      alone.push_back(i);
    } else {
      results[i].status = Failf("not a regular file on the device: {}", member.Describe());
      results[i].refused = true;
    }
  }
  return Batch::kDone;
}

}  // namespace

namespace {

// The line shown while the files of a folder arrive.
constexpr std::string_view kCopyingLabel = "Copying";

StreamedFiles Stream(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                     uint64_t stage, console::Progress& progress) {
  StreamedFiles out;
  out.results.resize(files.size());
  if (files.empty()) return out;
  if (acq.Adb->tools.no_tar) {
    log::Debugf("The device has no tar: copying {} files one by one", files.size());
    for (size_t i = 0; i < files.size(); ++i) out.alone.push_back(i);
    return out;
  }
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
    if (StreamBatch(acq, once, batch, streamed, streamed_alone, stage, progress) == Batch::kNoTar) {
      tar = false;
    }
  }
  for (size_t k = 0; k < once.size(); ++k) out.results[index[k]] = std::move(streamed[k]);
  for (size_t k : streamed_alone) out.alone.push_back(index[k]);
  std::sort(out.alone.begin(), out.alone.end());
  return out;
}

}  // namespace

StreamedFiles StreamDeviceFiles(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                                uint64_t stage) {
  console::Progress progress{std::string(kCopyingLabel)};
  progress.KeepClockRunning();
  auto streamed = Stream(acq, files, stage, progress);
  progress.Finish();
  return streamed;
}

std::vector<CopyResult> CopyDeviceFiles(acquisition::Acquisition& acq,
                                        const std::vector<FileToCopy>& files) {
  console::Progress progress{std::string(kCopyingLabel)};
  progress.KeepClockRunning();
  auto streamed = Stream(acq, files, 0, progress);
  for (size_t i : streamed.alone) {
    const FileToCopy& f = files[i];
    streamed.results[i] = CopyAlone(acq, f.device_path, f.name, f.modified, &progress);
  }
  progress.Finish();
  return std::move(streamed.results);
}

namespace {

// What became of listed files that a whole walk of their folder did not
// send, as the device says it, in one command per batch of names: gone
// since the listing, unreadable, a folder or a link now (not read through)
// are failed with that reason; a file that is there after all goes to
// `alone`, as does every file when the answer is not one word per file.
void CheckUnseen(acquisition::Acquisition& acq, const std::vector<FileToCopy>& files,
                 const std::vector<size_t>& unseen, std::vector<CopyResult>& results,
                 std::vector<size_t>& alone) {
  if (unseen.empty()) return;
  std::vector<std::string> quoted;
  for (size_t i : unseen) quoted.push_back(adb::shellQuote(files[i].device_path));
  for (const auto& batch : adb::Batches(quoted)) {
    std::string line = "for f in";
    for (size_t k : batch) line += " " + quoted[k];
    line +=
        "; do if [ -L \"$f\" ]; then echo l; elif [ -d \"$f\" ]; then echo d; elif [ ! -e "
        "\"$f\" ]; then echo n; elif [ ! -r \"$f\" ]; then echo r; else echo y; fi; done";
    auto out = acq.Adb->Shell({line});
    auto words = Split(out.text, '\n');
    const bool usable =
        out && words.size() == batch.size() &&
        std::all_of(words.begin(), words.end(), [](const std::string& w) {
          return w.size() == 1 && std::string_view("ldnry").find(w[0]) != std::string_view::npos;
        });
    if (!usable) {
      log::Debugf(
          "Could not tell what became of {} listed files the walk did not send ({}); "
          "copying them one by one",
          batch.size(),
          out ? "an answer that is not one word per file" : out.status.error().message());
    }
    for (size_t j = 0; j < batch.size(); ++j) {
      const size_t i = unseen[batch[j]];
      const char said = usable ? words[j][0] : 'y';
      std::string why;
      switch (said) {
        case 'n':
          why = "No such file or directory: gone from the device since its folder was listed";
          break;
        case 'r':
          why = "Permission denied";
          break;
        case 'd':
          why = "Is a directory: a folder on the device since its folder was listed";
          break;
        case 'l':
          why = "a symbolic link on the device since its folder was listed (not read through)";
          break;
        default:
          alone.push_back(i);
          continue;
      }
      results[i].status = std::unexpected(Error(why));
      results[i].refused = true;
    }
  }
}

}  // namespace

FolderCopies CopyDeviceFolders(acquisition::Acquisition& acq,
                               const std::vector<FolderToCopy>& folders,
                               const std::vector<FileToCopy>& files, console::Progress* shown) {
  console::Progress own{std::string(kCopyingLabel)};
  console::Progress& progress = shown != nullptr ? *shown : own;
  if (shown == nullptr) own.KeepClockRunning();
  FolderCopies out;
  out.results.resize(files.size());
  std::vector<size_t> alone;
  const adb::ADB::Tools& tools = acq.Adb->tools;
  bool walked = false;
  if (!files.empty() && !tools.no_tar && !tools.tar_cannot_walk) {
    Walk walk;
    walk.acq = &acq;
    for (const auto& folder : folders) {
      std::string member = MemberName(folder.device_path);
      if (!member.empty() && !member.ends_with('/')) member += '/';
      walk.roots.emplace_back(member, &folder);
      if (folder.listing == nullptr) continue;
      for (const auto& p : folder.listing->paths) walk.listed.insert(NoTrailingSlash(p));
    }
    // A path listed twice is copied twice, the second time alone; a file
    // outside every folder is a root of the walk of its own.
    std::set<std::string> seen;
    std::vector<FileToCopy> once;
    std::vector<size_t> index, batch;
    for (size_t i = 0; i < files.size(); ++i) {
      std::string member = MemberName(files[i].device_path);
      if (!seen.insert(member).second) {
        alone.push_back(i);
        continue;
      }
      if (walk.RootOf(member) == nullptr) walk.roots.emplace_back(member, nullptr);
      batch.push_back(once.size());
      once.push_back(files[i]);
      index.push_back(i);
    }
    const size_t asked = once.size();
    std::vector<CopyResult> results(asked);
    std::vector<size_t> streamed_alone, unseen;
    if (StreamBatch(acq, once, batch, results, streamed_alone, 0, progress, &walk, &unseen) ==
        Batch::kDone) {
      walked = true;
      CheckUnseen(acq, once, unseen, results, streamed_alone);
      for (size_t k = 0; k < asked; ++k) out.results[index[k]] = std::move(results[k]);
      std::vector<size_t> appeared_alone;
      for (size_t k : streamed_alone) {
        if (k < asked) {
          alone.push_back(index[k]);
        } else {
          appeared_alone.push_back(k);
        }
      }
      for (size_t k = asked; k < once.size(); ++k) {
        if (std::find(appeared_alone.begin(), appeared_alone.end(), k) != appeared_alone.end()) {
          const FileToCopy& f = once[k];
          results[k] = CopyAlone(acq, f.device_path, f.name, f.modified, &progress);
        }
        out.appeared.push_back(std::move(once[k]));
        out.appeared_results.push_back(std::move(results[k]));
      }
    } else {
      alone.clear();
    }
  }
  if (!walked) {
    auto streamed = Stream(acq, files, 0, progress);
    out.results = std::move(streamed.results);
    alone = std::move(streamed.alone);
  }
  std::sort(alone.begin(), alone.end());
  for (size_t i : alone) {
    const FileToCopy& f = files[i];
    out.results[i] = CopyAlone(acq, f.device_path, f.name, f.modified, &progress);
  }
  progress.Hide();
  return out;
}

}  // namespace kestrel::modules
