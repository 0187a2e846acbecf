// The single output file of a streaming acquisition: a ZIP archive encrypted
// with age, as it is produced, for the X25519 public key in key.txt, written
// to "<uuid>.zip.age". No plaintext copy of the archive or of an entry ever
// reaches the disk.
//
// Layers, from the inside out: entry data -> ZipStreamWriter (Deflate on a
// thread pool) -> AgeWriter -> the output file. The writer is used from one
// thread; at most one entry is open at a time, and an entry's sink is valid
// until the next CreateFile or Close.
//
// The output file is created exclusively (an existing file of that name is an
// error and is left untouched), with permission 0600; a construction that
// fails leaves no file behind.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "archive/entry_name.h"
#include "archive/zip_stream_writer.h"
#include "crypto/age.h"
#include "crypto/key_text.h"
#include "crypto/sha256.h"
#include "platform/files.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::archive {

class EncryptedZipWriter {
 public:
  ~EncryptedZipWriter();
  EncryptedZipWriter(const EncryptedZipWriter&) = delete;
  EncryptedZipWriter& operator=(const EncryptedZipWriter&) = delete;

  // Finishes the open entry, if any, and opens entry `name` (checked by
  // validateZipEntryName) with Deflate and the current local time. The sink
  // is valid until the next CreateFile or Close.
  Result<Writer*> CreateFile(const std::string& name);
  // The same with the modification time `modified` (a copied file's own).
  Result<Writer*> CreateFile(const std::string& name, std::time_t modified);
  // CreateFile, then copies `reader` to its end into the entry. A failed copy
  // leaves the bytes written so far as a truncated entry.
  Status CreateFileFromReader(const std::string& name, Reader* reader);
  Status CreateFileFromString(const std::string& name, std::string_view text);
  Status CreateFileFromBytes(const std::string& name, std::span<const uint8_t> data);
  // Copies the local file at `path` into entry `name`.
  Status CreateFileFromPath(const std::string& name, const std::string& path);

  // Finishes the archive: the central directory, the last encrypted chunk,
  // the file (synced to disk, then closed). Every step runs even when an
  // earlier one failed; the first failure is returned. The writer is closed
  // afterwards whatever the outcome; later calls return success and do
  // nothing.
  Status Close();

  const std::string& GetOutputPath() const { return output_path_; }
  bool IsClosed() const { return closed_; }
  // SHA-256 of the encrypted file's bytes as they were written (the whole
  // file once closed): the archive's digest without reading it back.
  std::string OutputSha256() const;

 private:
  friend Result<std::unique_ptr<EncryptedZipWriter>> CreateEncryptedZipWriter(
      const std::string& path, const crypto::X25519Recipient& recipient, const ZipOptions& options);
  EncryptedZipWriter() = default;

  Status checkClosed() const;

  platform::File file_;
  // The encrypted bytes on their way to the file, hashed off the writer's
  // thread.
  std::unique_ptr<crypto::BatchedHashingWriter> hashed_;
  std::unique_ptr<crypto::AgeWriter> enc_writer_;
  std::unique_ptr<ZipStreamWriter> zip_writer_;
  std::string output_path_;
  bool closed_ = false;
};

// Creates the archive file at `path` (exclusively, permission 0600) and the
// writer that encrypts it for `recipient`. Errors:
//   "failed to create output file: <reason>"
//   "failed to create encrypted writer: <reason>" (the file is removed)
Result<std::unique_ptr<EncryptedZipWriter>> CreateEncryptedZipWriter(
    const std::string& path, const crypto::X25519Recipient& recipient,
    const ZipOptions& options = {});

// Builds the writer for acquisition `name` (its UUID) from the default key
// location (key.txt in the executable's folder, writing "<name>.zip.age"
// there). Errors:
//   those of crypto::ReadArchiveKey ("key.txt not found, encrypted
//   streaming not available", "failed to read public key: <reason>", ...)
//   and of CreateEncryptedZipWriter.
// Logs "Found age public key, using encrypted streaming mode." once key.txt
// is known to be there, and "Started encrypted streaming to <path>" on success.
Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(const std::string& name);
// The same with key.txt and the output in `folder` ("" is the working folder).
Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(const std::string& name,
                                                                  const std::string& folder,
                                                                  const ZipOptions& options = {});
// The same with the key file and the output folder of `key`.
Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(const std::string& name,
                                                                  const crypto::KeyLocation& key,
                                                                  const ZipOptions& options = {});

}  // namespace kestrel::archive
