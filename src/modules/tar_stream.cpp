#include "modules/tar_stream.h"

#include <algorithm>
#include <map>

#include "adb/runner.h"
#include "archive/tar_reader.h"
#include "console/progress.h"
#include "log/logger.h"
#include "modules/copy_internals.h"
#include "modules/output_names.h"
#include "util/strings.h"

namespace kestrel::modules {

// The copy code shared between the files of this folder.
using namespace detail;

namespace {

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

}  // namespace

namespace detail {

Batch StreamBatch(acquisition::Acquisition& acq, std::vector<FileToCopy>& files,
                  const std::vector<size_t>& batch, std::vector<CopyResult>& results,
                  std::vector<size_t>& alone, uint64_t stage, console::Progress& progress,
                  const Walk* walk, std::vector<size_t>* unseen) {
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

}  // namespace detail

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

}  // namespace kestrel::modules
