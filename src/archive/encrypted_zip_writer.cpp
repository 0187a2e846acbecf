#include "archive/encrypted_zip_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "log/logger.h"
#include "platform/executable.h"
#include "util/strings.h"

namespace kestrel::archive {
namespace {

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::FromErrno("open " + path, errno));
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error::FromErrno("read " + path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Reads an open file descriptor that it owns.
class FileReader : public Reader {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override { ::close(fd_); }
  Result<size_t> Read(char* buf, size_t size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return std::unexpected(Error::FromErrno("read " + path_, errno));
    }
  }

 private:
  int fd_;
  std::string path_;
};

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
  return NewEncryptedZipWriter(name, GetExecutableDirectory());
}

Result<std::unique_ptr<EncryptedZipWriter>> NewEncryptedZipWriter(const std::string& name,
                                                                  const std::string& folder,
                                                                  const ZipOptions& options) {
  const std::string key_path = JoinPath(folder, "key.txt");
  struct stat st {};
  if (::stat(key_path.c_str(), &st) != 0 && errno == ENOENT) {
    return Fail("key.txt not found, encrypted streaming not available");
  }
  log::Info("Found age public key, using encrypted streaming mode.");

  auto key_text = ReadWholeFile(key_path);
  if (!key_text) return Wrapf(key_text.error(), "failed to read public key: {}", key_text.error());
  const std::string_view key = TrimSpace(*key_text);
  auto recipient = crypto::ParseX25519Recipient(key);
  if (!recipient) {
    return Wrapf(recipient.error(), "failed to parse public key {}: {}", Quote(key),
                 recipient.error());
  }

  std::unique_ptr<EncryptedZipWriter> w(new EncryptedZipWriter());
  w->output_path_ = JoinPath(folder, name + ".zip.age");
  // Exclusive creation: an earlier archive of the same name is never merged
  // with or overwritten by this one.
  w->file_ = ::open(w->output_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (w->file_ < 0) {
    const Error err = Error::FromErrno("open " + w->output_path_, errno);
    return Wrapf(err, "failed to create output file: {}", err);
  }
  auto enc = crypto::AgeWriter::NewForFd(w->file_, w->output_path_, *recipient);
  if (!enc) {
    ::close(w->file_);
    ::unlink(w->output_path_.c_str());
    w->file_ = -1;
    w->closed_ = true;
    return Wrapf(enc.error(), "failed to create encrypted writer: {}", enc.error());
  }
  w->enc_writer_ = std::move(*enc);
  w->zip_writer_ = std::make_unique<ZipStreamWriter>(*w->enc_writer_, options);
  log::Infof("Started encrypted streaming to {}", w->output_path_);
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
  if (auto s = checkClosed(); !s) return std::unexpected(s.error());
  if (auto s = validateZipEntryName(name); !s) return std::unexpected(s.error());
  return zip_writer_->CreateEntry(name, std::time(nullptr));
}

Status EncryptedZipWriter::CreateFileFromReader(const std::string& name, Reader* reader) {
  if (reader == nullptr) return Fail("source reader cannot be nil");
  auto entry = CreateFile(name);
  if (!entry) return Wrapf(entry.error(), "failed to create file in zip: {}", entry.error());
  if (auto n = Copy(**entry, *reader); !n) {
    return Wrapf(n.error(), "failed to copy data to zip file: {}", n.error());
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
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const Error err = Error::FromErrno("open " + path, errno);
    return Wrapf(err, "failed to open source file {}: {}", Quote(path), err);
  }
  FileReader reader(fd, path);  // closes the file in every case
  return CreateFileFromReader(name, &reader);
}

Status EncryptedZipWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  Status result;
  if (auto s = zip_writer_->Close(); !s) {
    result = Wrapf(s.error(), "failed to close zip writer: {}", s.error());
  }
  if (auto s = enc_writer_->Close(); !s && result) {
    result = Wrapf(s.error(), "failed to close encryption writer: {}", s.error());
  }
  // The archive is evidence: it must be on the disk, not only in the page
  // cache, before the run reports it complete.
  Status file_status;
  if (::fsync(file_) != 0)
    file_status = std::unexpected(Error::FromErrno("sync " + output_path_, errno));
  if (::close(file_) != 0 && file_status) {
    file_status = std::unexpected(Error::FromErrno("close " + output_path_, errno));
  }
  file_ = -1;
  if (!file_status && result) {
    result = Wrapf(file_status.error(), "failed to close output file: {}", file_status.error());
  }
  if (!result) return result;
  log::Infof("Encrypted archive created successfully at {}", output_path_);
  return {};
}

}  // namespace kestrel::archive
