// Where the evidence of a run goes, decided once when the acquisition is
// created: the folder store writes files below the acquisition folder, the
// archive store writes entries of the encrypted archive and nothing to the
// disk. Modules create outputs by their relative names and never ask which
// store they have, except to pick the texts that differ per mode.
//
// Names are relative, "/"-separated, and pass the archive's entry-name rules
// in both stores (no absolute path, no "..", no backslash or NUL), so no name
// from a phone's listing can lead out of the acquisition.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/encrypted_zip_writer.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::acquisition {

// An output being written. Close finishes it: the folder store syncs the file
// to disk. Error texts are those of the save helpers ("failed to write
// content to file ...") in the folder store and of the archive ("failed to
// copy data to zip file: ...") in the archive store.
class Output : public WriteCloser {};

// What this run made below the acquisition folder, by relative name, in the
// order made. Clean-up removes exactly these (files first, then the folders
// that are empty by then, newest first), never anything that was there
// before or that someone else put there during the run.
class Ledger {
 public:
  // Records `name` (relative to the folder); a name already recorded is
  // kept once. A `tree` was written whole by a child process (`adb pull`)
  // and is removed with everything below it.
  void Add(const std::string& name, bool tree = false);
  std::vector<std::string> names() const;
  bool Has(const std::string& name) const;
  bool IsTree(const std::string& name) const;

 private:
  std::vector<std::pair<std::string, bool>> entries_;
};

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

  // Creates the sub-folder `name` for later outputs (nothing to do in an
  // archive, whose entry names carry their folders).
  virtual Status MakeFolder(const std::string& name) = 0;

  // Where output `name` lies on the workstation, for a child process that
  // writes it itself (`adb pull`): a path below the folder in the folder
  // store, after the name check; an error in the archive store, which
  // writes no files.
  virtual Result<std::string> LocalPath(const std::string& name) const = 0;

  // Stores `text` whole as output `name`.
  Status SaveString(const std::string& name, std::string_view text);

  // The failure that made the store unusable (the archive could not be
  // written), or null. Nothing more can be stored after it.
  virtual const Error* Broken() const { return nullptr; }
};

// Results as files below `folder`, created with 0666 before the creation
// mask and synced when closed. An earlier entry of the same name that is not
// a folder (a result of an earlier run, read-only by now, or a link) is
// removed first, so a result is always a new file and no link is followed.
// What the store makes is recorded in `ledger` when one is given.
std::unique_ptr<Store> NewFolderStore(std::string folder, Ledger* ledger = nullptr);

// Results as entries of `writer`, which the store owns and which the
// acquisition closes at the end of the run (archive()).
class ArchiveStore : public Store {
 public:
  explicit ArchiveStore(std::unique_ptr<archive::EncryptedZipWriter> writer)
      : writer_(std::move(writer)) {}
  bool Streaming() const override { return true; }
  Result<std::unique_ptr<Output>> Create(const std::string& name) override;
  Status MakeFolder(const std::string& name) override;
  Result<std::string> LocalPath(const std::string&) const override {
    return Fail("the encrypted archive has no files on the workstation");
  }
  archive::EncryptedZipWriter& archive() { return *writer_; }
  // The first failed write of the archive makes every later one fail with it.
  const Error* Broken() const override { return broken_ ? &*broken_ : nullptr; }
  void MarkBroken(const Error& e) {
    if (!broken_) broken_ = e;
  }

 private:
  std::unique_ptr<archive::EncryptedZipWriter> writer_;
  std::optional<Error> broken_;
};

}  // namespace kestrel::acquisition
