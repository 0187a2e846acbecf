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
#include <string>
#include <string_view>

#include "archive/encrypted_zip_writer.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::acquisition {

// An output being written. Close finishes it: the folder store syncs the file
// to disk. Error texts are those of the save helpers ("failed to write
// content to file ...") in the folder store and of the archive ("failed to
// copy data to zip file: ...") in the archive store.
class Output : public WriteCloser {};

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
};

// Results as files below `folder`, created with 0666 before the creation
// mask and synced when closed.
std::unique_ptr<Store> NewFolderStore(std::string folder);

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

 private:
  std::unique_ptr<archive::EncryptedZipWriter> writer_;
};

}  // namespace kestrel::acquisition
