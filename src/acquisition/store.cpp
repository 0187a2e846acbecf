#include "acquisition/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "acquisition/checksums.h"
#include "archive/entry_name.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "util/side_thread.h"
#include "util/strings.h"

namespace kestrel::acquisition {

Status Store::SaveString(const std::string& name, std::string_view text) {
  auto out = Create(name);
  if (!out) return std::unexpected(out.error());
  if (auto s = (*out)->Write(text); !s) return s;
  return (*out)->Close();
}

Status Store::SaveSignature(std::string_view text) {
  const std::string name(kSignatureName);
  Status saved = SaveString(name, text);
  if (LedgerEntry* e = ledger_.Find(name)) e->checksums = true;
  if (!saved) return saved;
  return Protect(name);
}

void Ledger::AddFolder(const std::string& name) {
  if (Has(name)) return;
  index_[name] = entries_.size();
  LedgerEntry e{.name = name, .folder = true};
  e.stamp = ++stamp_;
  entries_.push_back(std::move(e));
}

LedgerEntry& Ledger::AddFile(const std::string& name, Digest digest, Again again) {
  const bool pending = digest == Digest::kPending;
  if (again == Again::kReset) {
    if (auto it = index_.find(name); it != index_.end()) {
      LedgerEntry& e = entries_[it->second];
      uint64_t generation = e.generation + 1;
      bool had_digest = !e.gone && !e.sha256.empty();
      e = LedgerEntry{.name = name, .pending = pending};
      e.generation = generation;
      e.stamp = ++stamp_;
      if (had_digest) Dropped();
      return e;
    }
  }
  index_[name] = entries_.size();
  LedgerEntry e{.name = name, .pending = pending};
  e.stamp = ++stamp_;
  entries_.push_back(std::move(e));
  return entries_.back();
}

const LedgerEntry* Ledger::Find(const std::string& name) const {
  auto it = index_.find(name);
  if (it == index_.end() || entries_[it->second].gone) return nullptr;
  return &entries_[it->second];
}

void Ledger::Rename(const std::string& from, const std::string& to) {
  auto it = index_.find(from);
  if (it == index_.end() || entries_[it->second].gone) return;
  size_t i = it->second;
  index_.erase(it);
  if (auto old = index_.find(to); old != index_.end()) entries_[old->second].gone = true;
  index_[to] = i;
  entries_[i].name = to;
  // The journal names files as they stand.
  if (!entries_[i].sha256.empty()) Dropped();
}

LedgerEntry* Ledger::Find(const std::string& name) {
  return const_cast<LedgerEntry*>(std::as_const(*this).Find(name));
}

bool WalkOrderLess(std::string_view a, std::string_view b) {
  // Segment by segment: a folder's content sits at the folder's place.
  while (true) {
    size_t ea = a.find('/'), eb = b.find('/');
    std::string_view sa = a.substr(0, ea), sb = b.substr(0, eb);
    if (sa != sb) return sa < sb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      return ea == std::string_view::npos && eb != std::string_view::npos;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

std::vector<const LedgerEntry*> Ledger::InWalkOrder() const {
  std::vector<const LedgerEntry*> out;
  for (const auto& e : entries_) {
    if (!e.gone) out.push_back(&e);
  }
  std::stable_sort(out.begin(), out.end(), [](const LedgerEntry* x, const LedgerEntry* y) {
    return WalkOrderLess(x->name, y->name);
  });
  return out;
}

std::vector<const LedgerEntry*> Ledger::FilesInWalkOrder() const {
  auto all = InWalkOrder();
  std::erase_if(all, [](const LedgerEntry* e) { return e->folder; });
  return all;
}

size_t Ledger::files() const {
  return std::count_if(entries_.begin(), entries_.end(),
                       [](const LedgerEntry& e) { return !e.gone && !e.folder; });
}

uint64_t Ledger::BytesSince(uint64_t mark) const {
  uint64_t n = 0;
  for (const auto& e : entries_) {
    if (!e.gone && !e.folder && e.stamp > mark) n += e.bytes;
  }
  return n;
}

uint64_t Ledger::bytes() const {
  uint64_t n = 0;
  for (const auto& e : entries_) {
    if (!e.gone && !e.folder) n += e.bytes;
  }
  return n;
}

Status RemoveRecorded(const std::string& folder, const Ledger& ledger) {
  Status first;
  auto note = [&](Status s) {
    if (!s && first) first = s;
  };
  std::vector<std::string> folders;
  for (const auto& e : ledger.entries()) {
    if (e.gone) continue;
    std::string path = platform::JoinPath(folder, e.name);
    auto st = platform::Lstat(path);
    if (!st) {
      if (!st.error().IsNotFound()) note(std::unexpected(st.error()));
      continue;
    }
    if (S_ISDIR(st->st_mode)) {
      // Only a folder this run made goes, and only once it is empty.
      if (e.folder) folders.push_back(path);
    } else if (auto gone = platform::Remove(path); !gone && !gone.error().IsNotFound()) {
      note(gone);
    }
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // A folder that holds what this run did not make is kept.
    if (auto gone = platform::RemoveDir(*it); !gone) {
      auto code = gone.error().code();
      if (code != std::errc::directory_not_empty && code != std::errc::file_exists &&
          !gone.error().IsNotFound()) {
        note(gone);
      }
    }
  }
  return first;
}

bool IsStorageFailure(const Error& e) {
  const auto& c = e.code();
  return c == std::errc::no_space_on_device || c == std::errc::io_error ||
         c == std::errc::read_only_file_system || c == std::errc::file_too_large ||
         c == std::error_code(EDQUOT, std::generic_category());
}

namespace {

bool IsSpaceStart(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  // U+0085 and U+00A0, and the other Unicode spaces in the BMP.
  if (s.starts_with("\xc2\x85") || s.starts_with("\xc2\xa0")) return true;
  if (s.starts_with("\xe1\x9a\x80")) return true;  // U+1680
  if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xe2 &&
      static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char c2 = static_cast<unsigned char>(s[2]);
    if ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf) return true;
  }
  if (s.starts_with("\xe2\x81\x9f") || s.starts_with("\xe3\x80\x80")) return true;
  return false;
}

}  // namespace

std::string CsvField(std::string_view field) {
  bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || IsSpaceStart(field) ||
               field == "\\.";
  if (!quote) return std::string(field);
  std::string out = "\"";
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string HashListRecord(std::string_view path, std::string_view sha256) {
  return CsvField(path) + "," + std::string(sha256) + "\n";
}

namespace {

// A regular file's digest and size, read once, without following a link.
Result<std::pair<uint64_t, std::string>> HashFile(const std::string& path) {
  auto f = platform::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (!f) return std::unexpected(f.error());
  auto st = f->Stat();
  if (!st) return std::unexpected(st.error());
  if (!S_ISREG(st->st_mode)) return Fail("not a regular file");
  crypto::Sha256 hash;
  std::string buf(1 << 20, '\0');
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hash.Update(std::string_view(buf.data(), *n));
  }
  return std::make_pair(hash.size(), hash.HexDigest());
}

// Records the digest of what an output wrote into its ledger entry, unless
// the name was written anew since.
class Recorder {
 public:
  Recorder(const Ledger& ledger, LedgerEntry& entry)
      : ledger_(ledger), entry_(entry), generation_(entry.generation) {}
  void Update(std::string_view data) { hash_.Update(data); }
  void Finish() {
    if (done_) return;
    done_ = true;
    if (entry_.generation != generation_) return;
    entry_.bytes = hash_.size();
    entry_.sha256 = hash_.HexDigest();
    ledger_.Finished(entry_);
  }
  // Finishes with a digest found otherwise (the file read back).
  void FinishWith(uint64_t bytes, std::string sha256) {
    if (done_) return;
    done_ = true;
    if (entry_.generation != generation_) return;
    entry_.bytes = bytes;
    entry_.sha256 = std::move(sha256);
    if (!entry_.sha256.empty()) ledger_.Finished(entry_);
  }

 private:
  const Ledger& ledger_;
  LedgerEntry& entry_;
  uint64_t generation_;
  crypto::Sha256 hash_;
  bool done_ = false;
};

class FileOutput : public Output {
 public:
  FileOutput(platform::File file, const Ledger& ledger, LedgerEntry& entry,
             std::optional<ModTime> modified, std::vector<TimeNotKept>* not_kept = nullptr)
      : file_(std::move(file)),
        recorder_(ledger, entry),
        modified_(modified),
        name_(entry.name),
        not_kept_(not_kept) {}
  ~FileOutput() override { Record(); }
  Status Write(std::string_view data) override {
    // Large pieces are hashed on a thread of their own: a piece of the size
    // a copy reads at once is copied aside and hashed while it is written
    // and while the next one is read; a larger one (a whole text) is hashed
    // beside its write. A failed write makes the digest that of the file as
    // read back (Record).
    if (data.size() >= kParallelPiece && !write_failed_) {
      if (!hasher_) {
        hasher_ = std::make_unique<SideThread>(
            [this](std::string_view piece) { recorder_.Update(piece); });
      }
      AwaitHash();
      Status s;
      if (data.size() <= kAsidePiece) {
        aside_.assign(data);
        hasher_->Start(aside_);
        hashing_ = true;
        s = file_.Write(data);
      } else {
        hasher_->Start(data);
        s = file_.Write(data);
        hasher_->Wait();
      }
      if (!s) {
        write_failed_ = true;
        return Wrap(s.error(), "failed to write content to file {}", Quote(file_.path()));
      }
    } else {
      AwaitHash();
      if (auto s = file_.Write(data); !s) {
        if (hasher_) write_failed_ = true;
        return Wrap(s.error(), "failed to write content to file {}", Quote(file_.path()));
      }
      recorder_.Update(data);
    }
    written_ += data.size();
    // The data goes to the disk as it comes, a few MiB at a time, so that
    // the flush before the hash list has little left to write and no file
    // leaves much unwritten data behind at once.
    if (written_ - started_ >= kWritebackStep) {
      file_.StartWriteback(started_, written_ - started_);
      started_ = written_;
    }
    return {};
  }
  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    Record();
    // After the last byte, so that no write moves it again.
    if (modified_) {
      const bool beyond = !modified_->beyond.empty();
      if (auto s = beyond ? Status() : file_.SetModTime(modified_->seconds, modified_->nanoseconds);
          !s) {
        log::Errorf("ERROR: failed to keep the phone's modification time on {}: {}", file_.path(),
                    s.error());
      }
      // A file system holds a narrower range of times (ext4: 1901 to 2446)
      // and clamps what is outside: the true time goes into the run record.
      if (auto st = file_.Stat();
          st && not_kept_ != nullptr && (beyond || st->st_mtim.tv_sec != modified_->seconds)) {
        not_kept_->push_back({name_, *modified_, st->st_mtim.tv_sec});
      }
    }
    // Written to the disk with the whole folder before the hash list; the
    // tail of a large file is started now, while a small file (a log of a
    // folder of thousands) waits for that one flush: a write-back per file
    // costs more than the file.
    if (written_ > started_ && written_ >= kSmallFile) file_.StartWriteback(started_, 0);
    if (auto s = file_.Close(); !s) {
      return Wrap(s.error(), "failed to write content to file {}", Quote(file_.path()));
    }
    return {};
  }

 private:
  static constexpr uint64_t kWritebackStep = uint64_t{8} << 20;
  static constexpr uint64_t kSmallFile = uint64_t{64} << 10;
  static constexpr size_t kParallelPiece = size_t{256} << 10;
  // The largest piece copied aside to be hashed after Write returned.
  static constexpr size_t kAsidePiece = size_t{4} << 20;

  // Waits until the piece copied aside is hashed.
  void AwaitHash() {
    if (!hashing_) return;
    hasher_->Wait();
    hashing_ = false;
  }

  // The digest into the ledger: of the bytes written, or, after a failed
  // write whose piece was hashed already, of the file as it stands.
  void Record() {
    if (recorded_) return;
    recorded_ = true;
    AwaitHash();
    hasher_.reset();
    if (!write_failed_) return recorder_.Finish();
    auto digest = HashFile(file_.path());
    if (!digest) {
      log::Errorf("ERROR: failed to hash {}: {}", file_.path(), digest.error());
      return recorder_.FinishWith(0, "");
    }
    recorder_.FinishWith(digest->first, digest->second);
  }

  platform::File file_;
  Recorder recorder_;
  std::unique_ptr<SideThread> hasher_;
  std::string aside_;     // the piece being hashed after its Write returned
  bool hashing_ = false;  // `aside_` is with the hasher
  bool write_failed_ = false;
  bool recorded_ = false;
  std::optional<ModTime> modified_;
  std::string name_;
  std::vector<TimeNotKept>* not_kept_;
  uint64_t written_ = 0;  // bytes written so far
  uint64_t started_ = 0;  // bytes whose writing to the disk was started
  bool closed_ = false;
};

class FolderStore : public Store {
 public:
  FolderStore(std::string folder, std::string aside_tag)
      : folder_(std::move(folder)), aside_tag_(std::move(aside_tag)) {}
  bool Streaming() const override { return false; }

  Result<std::unique_ptr<Output>> Create(const std::string& name) override {
    return Open(name, std::nullopt);
  }

  Result<std::unique_ptr<Output>> CreateDated(const std::string& name,
                                              const ModTime& modified) override {
    return Open(name, modified);
  }

  Status MakeFolder(const std::string& name) override {
    if (auto s = archive::validateZipEntryName(name); !s) return s;
    std::string path = platform::JoinPath(folder_, name);
    auto st = platform::Lstat(path);
    if (st && S_ISDIR(st->st_mode)) return {};
    if (auto s = platform::MakeDir(path, 0755); !s) return s;
    ledger_.AddFolder(name);
    return {};
  }

  Result<std::string> LocalPath(const std::string& name) override {
    auto path = Free(name);
    if (!path) return std::unexpected(path.error());
    pending_.push_back(&ledger_.AddFile(name, Ledger::Digest::kPending));
    return path;
  }

  Result<bool> Taken(const std::string& name) const override {
    if (ledger_.Has(name)) return true;
    // A NUL would cut the path short and look up another file.
    if (auto s = archive::validateZipEntryName(name); !s) return std::unexpected(s.error());
    auto st = platform::Lstat(platform::JoinPath(folder_, name));
    if (st) return true;
    if (st.error().IsNotFound()) return false;
    return std::unexpected(st.error());
  }

  Result<std::string> StoredPath(const std::string& name) const override {
    const LedgerEntry* e = ledger_.Find(name);
    if (e == nullptr || e->folder) return Failf("{} was not stored by this run", Quote(name));
    return platform::JoinPath(folder_, name);
  }

  Status Remove(const std::string& name) override {
    LedgerEntry* e = ledger_.Find(name);
    if (e == nullptr || e->folder) return Failf("{} was not stored by this run", Quote(name));
    if (auto gone = platform::Remove(platform::JoinPath(folder_, name));
        !gone && !gone.error().IsNotFound()) {
      return gone;
    }
    bool had_digest = !e->sha256.empty();
    e->gone = true;
    if (had_digest) ledger_.Dropped();
    return {};
  }

  Result<std::string> Reserve(const std::string& name) override {
    auto path = Free(name);
    if (!path) return std::unexpected(path.error());
    // Hashed once its writer says it is complete (Adopt), never half-way.
    ledger_.AddFile(name, Ledger::Digest::kPending);
    return path;
  }

  Status StartJournal() override {
    auto journal = Journal::Create(folder_);
    if (!journal) return std::unexpected(journal.error());
    journal_ = std::move(*journal);
    ledger_.on_finished = [this](const LedgerEntry& e) {
      if (!e.checksums && !e.gone && !e.folder) journal_->Append(e.name, e.sha256);
    };
    ledger_.on_dropped = [this] { journal_->Rewrite(ChecksumText(ledger_)); };
    return {};
  }

  bool Renames() const override { return true; }

  Status Rename(const std::string& from, const std::string& to) override {
    const LedgerEntry* e = ledger_.Find(from);
    if (e == nullptr || e->folder) return Failf("{} was not stored by this run", Quote(from));
    auto path = Free(to);
    if (!path) return std::unexpected(path.error());
    // Never over a file that appeared after the name was made free.
    if (auto moved = platform::RenameNoReplace(platform::JoinPath(folder_, from), *path); !moved) {
      return Wrap(moved.error(), "failed to rename {} to {}", Quote(from), Quote(*path));
    }
    ledger_.Rename(from, to);
    return {};
  }

  void Adopt(const std::string& name) override {
    pending_.push_back(&ledger_.AddFile(name, Ledger::Digest::kPending));
  }

  void Settle() override {
    // Entries added while settling (the content of a pulled folder) are
    // settled in the same pass.
    while (!pending_.empty()) {
      LedgerEntry& e = *pending_.back();
      pending_.pop_back();
      if (!e.pending || e.gone) continue;
      e.pending = false;
      std::string path = platform::JoinPath(folder_, e.name);
      auto st = platform::Lstat(path);
      if (!st) {
        // The child wrote nothing: there is nothing to account for.
        e.gone = true;
        continue;
      }
      if (S_ISDIR(st->st_mode)) {
        SettleFolder(e, path);
        continue;
      }
      auto digest = HashFile(path);
      if (!digest) {
        log::Errorf("ERROR: failed to hash {}: {}", path, digest.error());
        continue;
      }
      e.bytes = digest->first;
      e.sha256 = digest->second;
      ledger_.Finished(e);
    }
  }

  Status WriteHashList() override {
    Settle();
    // The run's files reach the disk before the list that vouches for them,
    // in one flush of the folder's file system: a flush per file cost 1-6 ms
    // each, seconds for a phone's thousands of log files.
    // Not when a second signal ends the run at once: a flush of gigabytes
    // takes longer than the run has then, and the list matters more.
    if (platform::EndingAtOnce()) {
      // The list is written and synced on its own below.
    } else if (auto s = platform::SyncFileSystem(folder_); !s) {
      log::Errorf("ERROR: failed to write the acquisition's files to disk: {}", s.error());
    }
    log::Info("Generating list of files hashes...");
    std::string csv_path = platform::JoinPath(folder_, "hashes.csv");
    // Both names free: the list's, and the one it is written under first.
    for (const char* name : {"hashes.csv", "hashes.csv.partial"}) {
      if (auto free = Free(name); !free) return std::unexpected(free.error());
    }

    std::string text;
    for (const LedgerEntry* e : ledger_.FilesInWalkOrder()) {
      std::string path = platform::CleanPath(platform::JoinPath(folder_, e->name));
      if (e->manifest || e->checksums) continue;
      if (e->sha256.empty()) {
        log::Errorf("ERROR: {} is not in the hash list: its digest is unknown", path);
        continue;
      }
      text += HashListRecord(path, e->sha256);
    }
    // The list takes its name only once it is whole on the disk.
    Status written = platform::WriteWholeFile(csv_path, text, 0666);
    if (written) {
      LedgerEntry& self = ledger_.AddFile("hashes.csv");
      self.manifest = true;
      crypto::Sha256 hash;
      hash.Update(text);
      self.bytes = hash.size();
      self.sha256 = hash.HexDigest();
      ledger_.Finished(self);
    } else if (auto digest = HashFile(csv_path + ".partial"); digest) {
      // What did reach the disk is kept, under the name that says so, and
      // SHA256SUMS vouches for it.
      LedgerEntry& cut = ledger_.AddFile("hashes.csv.partial");
      cut.manifest = true;
      cut.bytes = digest->first;
      cut.sha256 = digest->second;
    }
    // Evidence is read-only from here on: exactly what this run made.
    size_t unprotected = 0;
    std::optional<Error> first;
    for (const LedgerEntry* e : ledger_.FilesInWalkOrder()) {
      if (auto s = Protect(e->name); !s) {
        ++unprotected;
        if (!first) first = s.error();
      }
    }
    if (unprotected > 0) {
      log::Errorf("ERROR: {} of the acquisition's files could not be made read-only, the first: {}",
                  unprotected, *first);
    }
    if (!written) {
      return Wrap(written.error(), "failed to write the list of file hashes {}", csv_path);
    }
    return {};
  }

  Result<std::string> WriteChecksums() override {
    Settle();
    const std::string name(kChecksumsName);
    std::string path = platform::JoinPath(folder_, name);
    for (const std::string& n : {name, name + ".partial"}) {
      if (auto free = Free(n); !free) return std::unexpected(free.error());
    }
    std::string text = ChecksumText(ledger_);
    // Whole under its name, or under "SHA256SUMS.partial".
    Status written = platform::WriteWholeFile(path, text, 0666);
    if (!written) return Wrap(written.error(), "failed to write content to file {}", Quote(path));
    LedgerEntry& self = ledger_.AddFile(name);
    self.checksums = true;
    crypto::Sha256 hash;
    hash.Update(text);
    self.bytes = hash.size();
    self.sha256 = hash.HexDigest();
    if (auto s = Protect(name); !s) {
      log::Errorf("ERROR: {} could not be made read-only: {}", path, s.error());
    }
    // SHA256SUMS is on disk: the journal has done its work.
    if (journal_) {
      if (auto gone = journal_->Remove(); !gone) {
        log::Errorf("ERROR: failed to remove {}: {}", journal_->path(), gone.error());
      }
      journal_.reset();
      ledger_.on_finished = nullptr;
      ledger_.on_dropped = nullptr;
    }
    return text;
  }

 private:
  Result<std::unique_ptr<Output>> Open(const std::string& name, std::optional<ModTime> modified) {
    auto path = Free(name);
    if (!path) return std::unexpected(path.error());
    auto f = platform::File::Open(*path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (!f) return Wrap(f.error(), "failed to create file {}", Quote(*path));
    LedgerEntry& entry = ledger_.AddFile(name);
    return std::make_unique<FileOutput>(std::move(*f), ledger_, entry, modified, &times_not_kept_);
  }

  // The path of `name`, checked, and free for a new file: this run's own
  // earlier output of that name is removed, anything else that is not a
  // folder is kept under another name.
  Result<std::string> Free(const std::string& name) {
    if (auto s = archive::validateZipEntryName(name); !s) return std::unexpected(s.error());
    std::string path = platform::JoinPath(folder_, name);
    auto st = platform::Lstat(path);
    if (!st || S_ISDIR(st->st_mode)) return path;
    if (ledger_.Has(name)) {
      if (auto gone = platform::Remove(path); !gone && !gone.error().IsNotFound()) {
        return std::unexpected(gone.error());
      }
      return path;
    }
    std::string aside = path + ".before-" + (aside_tag_.empty() ? "run" : aside_tag_);
    for (int n = 2; platform::Lstat(aside); ++n) {
      aside =
          path + ".before-" + (aside_tag_.empty() ? "run" : aside_tag_) + "-" + std::to_string(n);
    }
    if (auto moved = platform::RenameNoReplace(path, aside); !moved) {
      return std::unexpected(moved.error());
    }
    log::Warning(
        fmt::format("WARNING: {} was there before this run; it is kept as {}", path, aside));
    return path;
  }

  // A child wrote a folder where a file was expected (`adb pull` of a
  // folder): everything in it is the child's, recorded one by one.
  void SettleFolder(LedgerEntry& entry, const std::string& path) {
    std::string base = entry.name;
    entry.gone = true;
    ledger_.AddFolder(base);
    platform::Walk(path, [&](const std::string& p, const struct stat& st, const Error* err) {
      if (err != nullptr) {
        log::Errorf("ERROR: failed to read {}: {}", p, *err);
        return true;
      }
      if (p == path) return true;
      std::string rel = std::filesystem::path(p).lexically_relative(path).generic_string();
      std::string name = base + "/" + rel;
      if (S_ISDIR(st.st_mode)) {
        ledger_.AddFolder(name);
      } else {
        pending_.push_back(&ledger_.AddFile(name, Ledger::Digest::kPending));
      }
      return true;
    });
  }

  Status Protect(const std::string& name) override {
    std::string path = platform::JoinPath(folder_, name);
    auto f = platform::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (!f) return f.error().IsNotFound() ? Status{} : Status(std::unexpected(f.error()));
    auto st = f->Stat();
    if (!st) return std::unexpected(st.error());
    if (!S_ISREG(st->st_mode)) return {};
    return f->Chmod(0400);
  }

  std::string folder_;
  std::string aside_tag_;
  // Files written by children, not yet hashed.
  std::vector<LedgerEntry*> pending_;
  // SHA256SUMS.journal, from StartJournal until SHA256SUMS is written.
  std::unique_ptr<Journal> journal_;
};

class EntryOutput : public Output {
 public:
  EntryOutput(Writer* entry, ArchiveStore* store, const Ledger& ledger, LedgerEntry& record)
      : entry_(entry), store_(store), recorder_(ledger, record) {}
  ~EntryOutput() override {
    AwaitHash();
    recorder_.Finish();
  }
  Status Write(std::string_view data) override {
    if (const Error* broken = store_->Broken()) {
      return Wrap(*broken, "failed to copy data to zip file");
    }
    // A piece the archive took is hashed, a large one on a thread of its
    // own (copied aside) while the next one makes its way into the archive
    // (checksum, compression, encryption).
    Status s = entry_->Write(data);
    AwaitHash();
    if (!s) {
      store_->MarkBroken(s.error());
      return Wrap(s.error(), "failed to copy data to zip file");
    }
    if (data.size() < kParallelPiece || data.size() > kAsidePiece) {
      recorder_.Update(data);
      return {};
    }
    if (!hasher_) {
      hasher_ =
          std::make_unique<SideThread>([this](std::string_view piece) { recorder_.Update(piece); });
    }
    aside_.assign(data);
    hasher_->Start(aside_);
    hashing_ = true;
    return {};
  }
  // The archive finishes an entry when the next one starts.
  Status Close() override {
    AwaitHash();
    recorder_.Finish();
    return {};
  }

 private:
  void AwaitHash() {
    if (!hashing_) return;
    hasher_->Wait();
    hashing_ = false;
  }

  static constexpr size_t kParallelPiece = size_t{256} << 10;
  static constexpr size_t kAsidePiece = size_t{4} << 20;

  Writer* entry_;
  ArchiveStore* store_;
  Recorder recorder_;
  std::string aside_;     // the piece being hashed after its Write returned
  bool hashing_ = false;  // `aside_` is with the hasher
  // Declared last, so its thread ends before what it works on goes.
  std::unique_ptr<SideThread> hasher_;
};

}  // namespace

std::optional<ModTime> MemberTime(const archive::TarMember& m) {
  if (m.mtime) return ModTime{m.mtime->seconds, m.mtime->nanoseconds};
  if (!m.mtime_beyond.empty()) return ModTime{.beyond = m.mtime_beyond};
  return std::nullopt;
}

std::unique_ptr<Store> NewFolderStore(std::string folder, std::string aside_tag) {
  return std::make_unique<FolderStore>(std::move(folder), std::move(aside_tag));
}

Result<std::unique_ptr<Output>> ArchiveStore::Create(const std::string& name) {
  return Open(name, std::time(nullptr));
}

Result<std::unique_ptr<Output>> ArchiveStore::CreateDated(const std::string& name,
                                                          const ModTime& modified) {
  if (!modified.beyond.empty()) {
    const std::time_t now = std::time(nullptr);
    auto out = Open(name, now);
    if (out) times_not_kept_.push_back({name, modified, archive::ZipStoredTime(now)});
    return out;
  }
  auto out = Open(name, static_cast<std::time_t>(modified.seconds));
  if (out) {
    int64_t stored = archive::ZipStoredTime(static_cast<std::time_t>(modified.seconds));
    if (stored != modified.seconds) times_not_kept_.push_back({name, modified, stored});
  }
  return out;
}

Result<std::unique_ptr<Output>> ArchiveStore::Open(const std::string& name, std::time_t modified) {
  if (broken_) return Wrap(*broken_, "failed to create file in zip");
  // A refused name fails only its entry; any other failure here is the
  // archive's own.
  if (auto s = archive::validateZipEntryName(name); !s) {
    return Wrap(s.error(), "failed to create file in zip");
  }
  auto entry = writer_->CreateFile(name, modified);
  if (!entry) {
    if (!writer_->IsClosed()) MarkBroken(entry.error());
    return Wrap(entry.error(), "failed to create file in zip");
  }
  LedgerEntry& recorded =
      ledger_.AddFile(name, Ledger::Digest::kWithFile, Ledger::Again::kSecondEntry);
  recorded.modified = static_cast<int64_t>(modified);
  return std::make_unique<EntryOutput>(*entry, this, ledger_, recorded);
}

Status ArchiveStore::MakeFolder(const std::string& name) {
  return archive::validateZipEntryName(name);
}

Result<std::string> ArchiveStore::WriteChecksums() {
  std::string text = ChecksumText(ledger_);
  auto out = Create(std::string(kChecksumsName));
  if (!out) return std::unexpected(out.error());
  ledger_.entries().back().checksums = true;
  if (auto s = (*out)->Write(text); !s) return std::unexpected(s.error());
  if (auto s = (*out)->Close(); !s) return std::unexpected(s.error());
  return text;
}

Status ArchiveStore::WriteHashList() {
  std::string text;
  for (const auto& e : ledger_.entries()) {
    if (e.gone || e.folder || e.manifest || e.checksums) continue;
    text += HashListRecord(e.name, e.sha256);
  }
  auto out = Create("hashes.csv");
  if (!out) return std::unexpected(out.error());
  ledger_.entries().back().manifest = true;
  if (auto s = (*out)->Write(text); !s) return s;
  return (*out)->Close();
}

}  // namespace kestrel::acquisition
