// Where the evidence of a run goes, decided once when the acquisition is
// created: the folder store writes files below the acquisition folder, the
// archive store writes entries of the encrypted archive and nothing to the
// disk. Modules create outputs by their relative names and never ask which
// store they have, except to pick the texts that differ per mode.
//
// Names are relative, "/"-separated, and pass the archive's entry-name rules
// in both stores (no absolute path, no "..", no backslash or NUL), so no name
// from a phone's listing can lead out of the acquisition.
//
// The store keeps the run's ledger: every file and folder it made, with the
// SHA-256 and size of each file computed as the bytes were written (or, for
// a file that a child process wrote itself, by one read once the child
// ended). The hash list, the permission change, secure storage and every
// removal cover exactly the ledger: never a file that was there before the
// run or that someone else put there.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/encrypted_zip_writer.h"
#include "archive/tar_reader.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::acquisition {

// An output being written. Close finishes it (the folder store starts the
// file's writeback; the whole folder is synced once, before the hash list is
// written). Error texts are those of the save helpers ("failed to write
// content to file ...") in the folder store and of the archive ("failed to
// copy data to zip file: ...") in the archive store. An output dropped
// without Close still counts with the bytes it took.
class Output : public WriteCloser {};

// A copied file's modification time on the phone.
struct ModTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  // The phone's text of a time beyond what 64-bit seconds hold: `seconds`
  // and `nanoseconds` are then not the time, the output carries the time it
  // is made, and the text goes into times_not_kept.
  std::string beyond;
};

// The time that a copy of tar member `m` keeps: its own, or the text of one
// that its archive gave beyond the range; none when the archive gave none.
std::optional<ModTime> MemberTime(const archive::TarMember& m);

// A copied file whose output could not keep the phone's modification time:
// the file or entry holds `stored` (seconds since 1970, UTC) instead of
// `device`.
struct TimeNotKept {
  std::string name;
  ModTime device;
  int64_t stored = 0;
};

// One thing the run made.
struct LedgerEntry {
  std::string name;
  bool folder = false;
  // Written by a child process: size and digest are known once settled.
  bool pending = false;
  // The hash list itself: made by the run, never listed in itself.
  bool manifest = false;
  // SHA256SUMS or its signature: never listed in SHA256SUMS.
  bool checksums = false;
  // Gone again (a child that wrote nothing, an output replaced in the
  // archive keeps its entry).
  bool gone = false;
  uint64_t bytes = 0;
  // Lower-case hexadecimal SHA-256; empty while unknown.
  std::string sha256;
  // Bumped whenever the name is written anew, so that an earlier writer of
  // the same name cannot record its digest over the new file's.
  uint64_t generation = 0;
  // The archive's time of the entry (seconds since the epoch); 0 in the
  // folder, whose files carry their own.
  int64_t modified = 0;
  // When the name was last written, in the ledger's own count (see Mark).
  uint64_t stamp = 0;
};

// What the run made, in the order made. Entries keep their addresses.
class Ledger {
 public:
  // Records folder `name` (made by this run).
  void AddFolder(const std::string& name);
  // Whether the file's digest is known when it is recorded or comes later.
  enum class Digest { kWithFile, kPending };
  // What a name written again gets: its one entry, reset (folder store), or
  // a second entry (the archive, which keeps both entries).
  enum class Again { kReset, kSecondEntry };
  // Records file `name` and returns its entry.
  LedgerEntry& AddFile(const std::string& name, Digest digest = Digest::kWithFile,
                       Again again = Again::kReset);
  // The live entry of `name`, or null.
  const LedgerEntry* Find(const std::string& name) const;
  LedgerEntry* Find(const std::string& name);
  bool Has(const std::string& name) const { return Find(name) != nullptr; }
  // Gives the live entry of `from` the name `to`; an entry already under
  // `to` is gone (its file was replaced).
  void Rename(const std::string& from, const std::string& to);

  const std::deque<LedgerEntry>& entries() const { return entries_; }
  std::deque<LedgerEntry>& entries() { return entries_; }
  // Live files (not folders), in the order of a walk of the folder: names
  // compared segment by segment, so "a/b" comes before "a.txt".
  std::vector<const LedgerEntry*> FilesInWalkOrder() const;
  // Live entries, folders and files, in walk order.
  std::vector<const LedgerEntry*> InWalkOrder() const;
  // Number and bytes of the live files.
  size_t files() const;
  uint64_t bytes() const;

  // A point in the ledger's history: what is written after it is newer.
  uint64_t Mark() const { return stamp_; }
  // Bytes of the live files written (or written anew) since `mark`.
  uint64_t BytesSince(uint64_t mark) const;

  // Tells the observers that `entry`'s digest is now known.
  void Finished(const LedgerEntry& entry) const {
    if (on_finished) on_finished(entry);
  }
  // Tells the observers that a file with a known digest is gone or is being
  // written anew.
  void Dropped() const {
    if (on_dropped) on_dropped();
  }
  std::function<void(const LedgerEntry&)> on_finished;
  std::function<void()> on_dropped;

 private:
  std::deque<LedgerEntry> entries_;
  uint64_t stamp_ = 0;
  std::unordered_map<std::string, size_t> index_;
};

// True when `a` comes before `b` in a walk of a folder in byte order.
bool WalkOrderLess(std::string_view a, std::string_view b);

// Removes what `ledger` records below `folder`; links are removed, never
// followed; a folder that still holds something is kept. Returns the first
// failure, after trying every entry.
Status RemoveRecorded(const std::string& folder, const Ledger& ledger);

// True when `e` (or what it wraps) is a failure of the workstation's storage
// (no space, quota, I/O error, read-only file system, file too large).
bool IsStorageFailure(const Error& e);

class Store {
 public:
  virtual ~Store() = default;

  // True for the encrypted archive. For choosing texts only.
  virtual bool Streaming() const = 0;

  // Opens output `name` for writing, replacing an output of that name. In the
  // archive only one output is open at a time: creating the next one
  // finishes the previous one.
  virtual Result<std::unique_ptr<Output>> Create(const std::string& name) = 0;

  // Create for a copy that keeps the modification time `modified`: the
  // folder store sets it on the file when the output is closed (before the
  // hash list makes the file read-only), the archive records it in the
  // entry. A store that keeps no times ignores it.
  virtual Result<std::unique_ptr<Output>> CreateDated(const std::string& name,
                                                      const ModTime& modified) {
    (void)modified;
    return Create(name);
  }

  // Creates the sub-folder `name` for later outputs (nothing to do in an
  // archive, whose entry names carry their folders).
  virtual Status MakeFolder(const std::string& name) = 0;

  // Reserves output `name` for a writer outside the store (the logger's
  // command.log) and returns where it must write: a path below the folder in
  // the folder store, after the name check, with the place made free; an
  // error in the archive store, which writes no files. The file is hashed and
  // counted by the next Settle. Copies from the device never take this way:
  // their bytes pass through Create.
  virtual Result<std::string> LocalPath(const std::string& name) = 0;

  // LocalPath for a writer that says when the file is complete: it is
  // hashed by the Settle after Adopt, never half-written (the log).
  virtual Result<std::string> Reserve(const std::string& name) { return LocalPath(name); }

  // Hashes and records what child processes wrote into reserved outputs
  // since the last call (one read of each such file).
  virtual void Settle() {}

  // Starts the journal of finished files' digests (folder store:
  // SHA256SUMS.journal in the folder; nothing in the archive store, whose
  // entries are the record).
  virtual Status StartJournal() { return {}; }

  // Writes SHA256SUMS (checksums.h), the list of every file the run made,
  // as the last file of the run but its signature: synced, read-only and
  // followed by the journal's removal in the folder store; an entry in the
  // archive store. Returns the text written.
  virtual Result<std::string> WriteChecksums() = 0;

  // Stores the signature of SHA256SUMS as SHA256SUMS.sig (read-only in the
  // folder store).
  Status SaveSignature(std::string_view text);

  // Records file `name`, made outside the store (the log file), to be hashed
  // by the next Settle. Nothing in the archive store.
  virtual void Adopt(const std::string&) {}

  // Writes the hash list "hashes.csv" of every file in the ledger, as the
  // last file of the run before SHA256SUMS, and protects what the ledger holds (folder store:
  // every recorded file read-only). Records are "path,sha256" lines in the
  // ledger's walk order (folder store; the path is `prefix` joined with the
  // name) or in entry order (archive store; the entry name itself).
  virtual Status WriteHashList() = 0;

  // True when output `name` is taken: made by this run, or (folder store)
  // anything of that name already in the folder. A name whose status cannot
  // be read (a name too long for the file system, a parent that is no
  // folder, no permission) is neither free nor taken: an error.
  virtual Result<bool> Taken(const std::string& name) const { return ledger_.Has(name); }

  // Where file `name`, stored by this run, can be read back to check what
  // was stored (an APK's signatures). The archive is written encrypted and
  // cannot be read back: an error there, and for a name the run did not
  // store.
  virtual Result<std::string> StoredPath(const std::string& name) const {
    (void)name;
    return Fail("the store's outputs cannot be read back");
  }

  // Removes file `name`, stored by this run, again: it leaves the ledger, so
  // the hash list and secure storage do not name it. The archive cannot take
  // back an entry: an error there.
  virtual Status Remove(const std::string& name) {
    (void)name;
    return Fail("the store's outputs cannot be removed");
  }

  // True when a closed output can take another name (Rename): the folder
  // store. An archive entry keeps the name it was made with.
  virtual bool Renames() const { return false; }

  // Gives file `from`, stored and closed by this run, the name `to`, which
  // is made free as Create makes a name free; the ledger follows, digest and
  // all. An error in a store that does not rename.
  virtual Status Rename(const std::string& from, const std::string& to) {
    (void)from;
    (void)to;
    return Fail("the store's outputs cannot be renamed");
  }

  // Stores `text` whole as output `name`.
  Status SaveString(const std::string& name, std::string_view text);

  // The failure that made the store unusable (the archive could not be
  // written), or null. Nothing more can be stored after it.
  virtual const Error* Broken() const { return nullptr; }

  // What the run made so far.
  const Ledger& ledger() const { return ledger_; }

  // The copies made with CreateDated whose phone time the output could not
  // hold (out of the archive's or the file system's range), in the order
  // made.
  const std::vector<TimeNotKept>& times_not_kept() const { return times_not_kept_; }

 protected:
  // Makes file `name` of the run read-only where the store can.
  virtual Status Protect(const std::string& name) {
    (void)name;
    return {};
  }

  Ledger ledger_;
  std::vector<TimeNotKept> times_not_kept_;
};

// A store in front of another, which passes every operation on to it; a
// subclass intercepts what it needs (the outputs, mostly). It keeps no
// ledger of its own (its ledger() is empty), so it stands in for the run's
// store only while the work it watches is done.
class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(Store& inner) : inner_(inner) {}

  bool Streaming() const override { return inner_.Streaming(); }
  Result<std::unique_ptr<Output>> Create(const std::string& name) override {
    return inner_.Create(name);
  }
  Result<std::unique_ptr<Output>> CreateDated(const std::string& name,
                                              const ModTime& modified) override {
    return inner_.CreateDated(name, modified);
  }
  Status MakeFolder(const std::string& name) override { return inner_.MakeFolder(name); }
  Result<std::string> LocalPath(const std::string& name) override { return inner_.LocalPath(name); }
  void Settle() override { inner_.Settle(); }
  Result<std::string> Reserve(const std::string& name) override { return inner_.Reserve(name); }
  Status StartJournal() override { return inner_.StartJournal(); }
  Result<std::string> WriteChecksums() override { return inner_.WriteChecksums(); }
  void Adopt(const std::string& name) override { inner_.Adopt(name); }
  Status WriteHashList() override { return inner_.WriteHashList(); }
  Result<bool> Taken(const std::string& name) const override { return inner_.Taken(name); }
  Result<std::string> StoredPath(const std::string& name) const override {
    return inner_.StoredPath(name);
  }
  Status Remove(const std::string& name) override { return inner_.Remove(name); }
  bool Renames() const override { return inner_.Renames(); }
  Status Rename(const std::string& from, const std::string& to) override {
    return inner_.Rename(from, to);
  }
  const Error* Broken() const override { return inner_.Broken(); }

 protected:
  Store& inner_;
};

// A CSV field, quoted when it holds a comma, a quote, CR or LF, or begins
// with white space.
std::string CsvField(std::string_view field);

// One "path,sha256" line of the hash list, the path quoted as CSV needs.
std::string HashListRecord(std::string_view path, std::string_view sha256);

// Results as files below `folder`, created with 0666 before the creation
// mask; the folder's file system is synced once before the hash list (so a
// listed file is on the disk when its line is). An earlier entry of the same name that is not
// a folder is never written through: this run's own earlier output is
// replaced; a file left by someone else (an earlier run) is kept, renamed
// "<name>.before-<aside_tag>", with a WARNING.
std::unique_ptr<Store> NewFolderStore(std::string folder, std::string aside_tag = "");

// Results as entries of `writer`, which the store owns and which the
// acquisition closes at the end of the run (Close()).
class ArchiveStore : public Store {
 public:
  explicit ArchiveStore(std::unique_ptr<archive::EncryptedZipWriter> writer)
      : writer_(std::move(writer)) {}
  bool Streaming() const override { return true; }
  Result<std::unique_ptr<Output>> Create(const std::string& name) override;
  Result<std::unique_ptr<Output>> CreateDated(const std::string& name,
                                              const ModTime& modified) override;
  Status MakeFolder(const std::string& name) override;
  Result<std::string> LocalPath(const std::string&) override {
    return Fail("the encrypted archive has no files on the workstation");
  }
  Status WriteHashList() override;
  Result<std::string> WriteChecksums() override;
  // Finishes the archive (central directory, last encrypted chunk, sync).
  Status Close() { return writer_->Close(); }
  bool IsClosed() const { return writer_->IsClosed(); }
  const std::string& OutputPath() const { return writer_->GetOutputPath(); }
  // SHA-256 of the encrypted file as written (complete once closed).
  std::string OutputSha256() const { return writer_->OutputSha256(); }
  // The first failed write of the archive makes every later one fail with it.
  const Error* Broken() const override { return broken_ ? &*broken_ : nullptr; }
  void MarkBroken(const Error& e) {
    if (!broken_) broken_ = e;
  }

 private:
  Result<std::unique_ptr<Output>> Open(const std::string& name, std::time_t modified);

  std::unique_ptr<archive::EncryptedZipWriter> writer_;
  std::optional<Error> broken_;
};

}  // namespace kestrel::acquisition
