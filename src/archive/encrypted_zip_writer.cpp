#include "archive/encrypted_zip_writer.h"

#include <fcntl.h>

#include <ctime>

#include "crypto/key_text.h"
#include "log/logger.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::archive {
namespace {

class SpanReader : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t size) override {
    const size_t n = std::min(size, data_.size());
    std::copy_n(data_.begin(), n, reinterpret_cast<uint8_t*>(buf));
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

}  // namespace

Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(const std::string& name) {
  return NewEncryptedZipWriter(name, crypto::DefaultKeyLocation());
}

Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(const std::string& name,
                                                                  const std::string& folder,
                                                                  const ZipOptions& options) {
  return NewEncryptedZipWriter(name, crypto::KeyLocation::Beside(folder), options);
}

Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(const std::string& name,
                                                                  const crypto::KeyLocation& key,
                                                                  const ZipOptions& options) {
  auto recipient = crypto::ReadArchiveKey(key);
  if (!recipient) return std::unexpected(recipient.error());
  // Said only of a key that is usable: an unusable one never claims
  // streaming mode.
  log::Info("Found age public key, using encrypted streaming mode.");
  auto w = CreateEncryptedZipWriter(platform::JoinPath(key.archive_folder, name + ".zip.age"),
                                    *recipient, options);
  if (w) log::Infof("Started encrypted streaming to {}", (*w)->GetOutputPath());
  return w;
}

Result<std::unique_ptr<EncryptedZipWriter>> CreateEncryptedZipWriter(
    const std::string& path, const crypto::X25519Recipient& recipient, const ZipOptions& options) {
  std::unique_ptr<EncryptedZipWriter> w(new EncryptedZipWriter());
  w->output_path_ = path;
  // Exclusive creation: an earlier archive of the same name is never merged
  // with or overwritten by this one.
  auto file = platform::File::Open(w->output_path_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!file) return Wrap(file.error(), "failed to create output file");
  w->file_ = std::move(*file);
  w->hashed_ = std::make_unique<crypto::BatchedHashingWriter>(w->file_);
  auto enc = crypto::AgeWriter::New(*w->hashed_, recipient);
  if (!enc) {
    (void)w->file_.Close();
    (void)platform::Remove(w->output_path_);
    return Wrap(enc.error(), "failed to create encrypted writer");
  }
  w->enc_writer_ = std::move(*enc);
  w->zip_writer_ = std::make_unique<ZipStreamWriter>(*w->enc_writer_, options);
  return w;
}

EncryptedZipWriter::~EncryptedZipWriter() {
  // A writer dropped without Close still finishes its archive, so that what
  // was written stays readable.
  if (zip_writer_) (void)Close();
}

Status EncryptedZipWriter::checkClosed() const {
  if (closed_) return Fail("encrypted zip writer is closed");
  return {};
}

Result<Writer*> EncryptedZipWriter::CreateFile(const std::string& name) {
  return CreateFile(name, std::time(nullptr));
}

Result<Writer*> EncryptedZipWriter::CreateFile(const std::string& name, std::time_t modified) {
  if (auto s = checkClosed(); !s) return std::unexpected(s.error());
  if (auto s = validateZipEntryName(name); !s) return std::unexpected(s.error());
  return zip_writer_->CreateEntry(name, modified);
}

Status EncryptedZipWriter::CreateFileFromReader(const std::string& name, Reader* reader) {
  if (reader == nullptr) return Fail("source reader cannot be nil");
  auto entry = CreateFile(name);
  if (!entry) return Wrap(entry.error(), "failed to create file in zip");
  if (auto n = Copy(**entry, *reader); !n) {
    return Wrap(n.error(), "failed to copy data to zip file");
  }
  return {};
}

Status EncryptedZipWriter::CreateFileFromString(const std::string& name, std::string_view text) {
  StringReader reader(text);
  return CreateFileFromReader(name, &reader);
}

Status EncryptedZipWriter::CreateFileFromBytes(const std::string& name,
                                               std::span<const uint8_t> data) {
  SpanReader reader(data);
  return CreateFileFromReader(name, &reader);
}

Status EncryptedZipWriter::CreateFileFromPath(const std::string& name, const std::string& path) {
  auto file = platform::File::Open(path, O_RDONLY | O_CLOEXEC);
  if (!file) {
    return Wrap(file.error(), "failed to open source file {}", Quote(path));
  }
  platform::FileReader reader(*file);  // the file closes when `file` goes out of scope
  return CreateFileFromReader(name, &reader);
}

std::string EncryptedZipWriter::OutputSha256() const {
  return hashed_ ? hashed_->hash().HexDigest() : std::string();
}

Status EncryptedZipWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  Status result;
  if (auto s = zip_writer_->Close(); !s) {
    result = Wrap(s.error(), "failed to close zip writer");
  }
  if (auto s = enc_writer_->Close(); !s && result) {
    result = Wrap(s.error(), "failed to close encryption writer");
  }
  // The archive is evidence: it must be on the disk, not only in the page
  // cache, before the run reports it complete.
  Status file_status = file_.Sync();
  if (auto s = file_.Close(); !s && file_status) file_status = s;
  if (!file_status && result) {
    result = Wrap(file_status.error(), "failed to close output file");
  }
  if (!result) return result;
  log::Infof("Encrypted archive created successfully at {}", output_path_);
  return {};
}

}  // namespace kestrel::archive
