#include "acquisition/secure.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "archive/zip_stream_writer.h"
#include "crypto/age.h"
#include "crypto/key_text.h"
#include "log/logger.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "util/strings.h"

namespace kestrel::acquisition {
namespace {

// A write buffer of 4096 bytes in front of a file: records reach the file in
// whole blocks, so the list's digest of itself covers the blocks out so far.
class BlockWriter : public Writer {
 public:
  explicit BlockWriter(platform::File& file) : file_(file) {}

  Status Write(std::string_view p) override {
    while (p.size() > kSize - used_) {
      size_t n;
      if (used_ == 0) {
        // Nothing buffered: a large write goes straight through.
        if (auto s = file_.Write(p); !s) return s;
        n = p.size();
      } else {
        n = kSize - used_;
        std::copy_n(p.data(), n, buf_ + used_);
        used_ += n;
        if (auto s = Flush(); !s) return s;
      }
      p.remove_prefix(n);
    }
    std::copy_n(p.data(), p.size(), buf_ + used_);
    used_ += p.size();
    return {};
  }

  Status Flush() {
    if (used_ == 0) return {};
    auto s = file_.Write(std::string_view(buf_, used_));
    used_ = 0;
    return s;
  }

 private:
  static constexpr size_t kSize = 4096;
  platform::File& file_;
  char buf_[kSize];
  size_t used_ = 0;
};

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

namespace {

Result<std::string> HashOpen(platform::File* f) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Fail("sha256: cannot initialise digest");
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), *n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return HexEncode(md, len);
}

}  // namespace

Result<std::string> FileSHA256(const std::string& path) {
  // Non-blocking open: a named pipe must never hold the walk up.
  auto f = platform::File::Open(path, O_RDONLY | O_NONBLOCK);
  if (!f) return std::unexpected(f.error());
  return HashOpen(&*f);
}

Status HashFiles(Acquisition& acq) {
  if (acq.StreamingMode) {
    log::Debug("Skipping hash generation in streaming mode (data is encrypted)");
    return {};
  }
  log::Info("Generating list of files hashes...");
  std::string csv_path = platform::JoinPath(acq.StoragePath, "hashes.csv");
  // A new file every time: an earlier run's list (read-only by now, or a
  // link in its place) is replaced, never written through.
  if (auto old = platform::Lstat(csv_path); old && !S_ISDIR(old->st_mode)) {
    if (auto s = platform::Remove(csv_path); !s) return s;
  }
  auto csv = platform::File::Open(csv_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!csv) return std::unexpected(csv.error());
  acq.created.Add("hashes.csv");
  BlockWriter out(*csv);
  bool write_failed = false;
  auto write_failure = [&](const Error& e) {
    if (write_failed) return;
    write_failed = true;
    log::Errorf("ERROR: failed to write the list of file hashes {}: {}", csv_path, e);
  };

  // The root is the folder the examiner named, also through a link ("x/"
  // makes the walk follow it); nothing below it is ever followed.
  std::string root = acq.StoragePath + "/";
  std::string record = platform::JoinPath(acq.StoragePath, "acquisition.json");
  platform::Walk(root, [&](const std::string& path, const struct stat& st, const Error* err) {
    // Evidence must not drop out of the list silently: every entry that
    // cannot be read is named in the log, and the walk goes on.
    if (err != nullptr) {
      log::Errorf("Failed to read {} while hashing: {}", path, *err);
      return true;
    }
    if (S_ISDIR(st.st_mode)) return true;
    // The record is written after the list and never listed.
    if (platform::JoinPath(path, "") == record) return true;
    if (!S_ISREG(st.st_mode)) {
      log::Errorf("Failed to hash file {}: not a regular file", path);
      return true;
    }
    // Opened without following a link and checked again, so the mode change
    // and the digest are those of this very file.
    auto f = platform::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    auto now = f ? f->Stat() : Result<struct stat>();
    if (f && (!now || !S_ISREG(now->st_mode))) {
      log::Errorf("Failed to hash file {}: not a regular file", path);
      return true;
    }
    if (!f) {
      log::Errorf("Failed to hash file {}: {}", path, f.error());
      return true;
    }
    (void)f->Chmod(0400);
    auto digest = HashOpen(&*f);
    if (!digest) {
      log::Errorf("Failed to hash file {}: {}", path, digest.error());
      return true;
    }
    if (auto s = out.Write(CsvField(platform::JoinPath(path, "")) + "," + *digest + "\n"); !s) {
      write_failure(s.error());
    }
    return true;
  });
  if (auto s = out.Flush(); !s) write_failure(s.error());
  if (auto s = csv->Sync(); !s) write_failure(s.error());
  if (auto s = csv->Close(); !s) write_failure(s.error());
  return {};
}

Status createZipFile(const std::string& folder, const std::string& zip_path) {
  // Plaintext evidence: for the owner only, and never over an existing file.
  auto file = platform::File::Open(zip_path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!file) return Wrapf(file.error(), "failed to create ZIP file: {}", file.error());
  using Stat = struct stat;
  Stat self = file->Stat().value_or(Stat{});
  BlockWriter out(*file);
  archive::ZipStreamWriter zip(out);

  Status added;
  auto fail = [&](const Error& e) {
    added = Wrapf(e, "failed to add directory to ZIP: {}", e);
    return false;
  };
  std::string root = platform::CleanPath(folder);
  platform::Walk(root, [&](const std::string& path, const struct stat& st, const Error* err) {
    if (err != nullptr) return fail(*err);
    if (path == root) return true;
    // The ZIP file itself, when it is written into the folder it packs.
    if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) return true;
    std::string name = std::filesystem::path(path).lexically_relative(root).generic_string();
    uint32_t mode = static_cast<uint32_t>(st.st_mode) & 0177777;
    if (S_ISDIR(st.st_mode)) {
      if (auto e = zip.CreateEntry(name + "/", st.st_mtime, mode); !e) return fail(e.error());
      return true;
    }
    if (!S_ISREG(st.st_mode)) return fail(Error("zip: cannot add non-regular file"));
    auto entry = zip.CreateEntry(name, st.st_mtime, mode);
    if (!entry) return fail(entry.error());
    auto src = platform::File::Open(path, O_RDONLY | O_NONBLOCK);
    if (!src) return fail(src.error());
    platform::FileReader reader(*src);
    if (auto n = Copy(**entry, reader); !n) return fail(n.error());
    return true;
  });
  if (!added) return added;
  if (auto s = zip.Close(); !s) return Wrapf(s.error(), "failed to finish ZIP file: {}", s.error());
  if (auto s = out.Flush(); !s) return Wrapf(s.error(), "failed to finish ZIP file: {}", s.error());
  if (auto s = file->Close(); !s)
    return Wrapf(s.error(), "failed to finish ZIP file: {}", s.error());
  return {};
}

Status StoreSecurely(Acquisition& acq) {
  return StoreSecurelyIn(acq, crypto::KeyLocationInForce());
}

Status StoreSecurelyIn(Acquisition& acq, const std::string& folder) {
  return StoreSecurelyIn(acq, crypto::KeyLocation::Beside(folder));
}

Status StoreSecurelyIn(Acquisition& acq, const crypto::KeyLocation& key) {
  if (acq.StreamingMode) return {};
  const std::string& key_path = key.key_path;
  const std::string& folder = key.archive_folder;
  if (auto st = platform::Stat(key_path); !st && st.error().IsNotFound()) return {};

  log::Info("You provided an age public key, storing the acquisition securely.");
  // The key is checked before anything is written: an unusable key leaves no
  // plaintext archive behind.
  auto recipient = crypto::ReadRecipientFile(key_path, crypto::ReadFailure::kAsIs);
  if (!recipient) return std::unexpected(recipient.error());

  log::Info("Compressing the acquisition folder. This might take a while...");
  std::string zip_path = platform::JoinPath(folder, acq.UUID + ".zip");
  if (auto s = createZipFile(acq.StoragePath, zip_path); !s) return s;

  log::Info("Encrypting the compressed archive. This might take a while...");
  auto zip = platform::File::Open(zip_path, O_RDONLY);
  if (!zip) return std::unexpected(zip.error());
  // Created exclusively: appending to an existing file would leave an
  // archive that cannot be decrypted, and an existing file is never ours to
  // merge with.
  std::string age_path = zip_path + ".age";
  auto enc = platform::File::Open(age_path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!enc) return Wrapf(enc.error(), "unable to create encrypted file: {}", enc.error());
  auto age = crypto::AgeWriter::New(*enc, *recipient);
  if (!age) return Wrapf(age.error(), "failed to create encrypted file: {}", age.error());
  platform::FileReader zip_reader(*zip);
  if (auto n = Copy(**age, zip_reader); !n) {
    return Wrapf(n.error(), "failed to write to encrypted file: {}", n.error());
  }
  if (auto s = (*age)->Close(); !s) {
    return Wrapf(s.error(), "failed to close encrypted file: {}", s.error());
  }
  // The encrypted file must be on disk before anything is deleted.
  if (auto s = enc->Sync(); !s)
    return Wrapf(s.error(), "failed to close encrypted file: {}", s.error());
  if (auto s = enc->Close(); !s)
    return Wrapf(s.error(), "failed to close encrypted file: {}", s.error());
  (void)zip->Close();
  log::Infof("Acquisition successfully encrypted at {}", age_path);

  if (auto s = platform::Remove(zip_path); !s) {
    return Wrapf(s.error(), "failed to delete the unencrypted compressed archive: {}", s.error());
  }
  if (acq.closeLog) {
    acq.closeLog();
    acq.closeLog = nullptr;
  }
  // Only what this run made goes: never the encrypted archive, the
  // executable, key.txt or anything that was in the folder before.
  Status removed = RemoveRecorded(acq.StoragePath, acq.created);
  if (removed && acq.createdFolder) {
    if (auto gone = platform::RemoveDir(acq.StoragePath); !gone) {
      auto code = gone.error().code();
      if (code == std::errc::directory_not_empty || code == std::errc::file_exists) {
        log::Infof("The folder {} was kept: it holds files this run did not create",
                   acq.StoragePath);
      } else if (!gone.error().IsNotFound()) {
        removed = gone;
      }
    }
  }
  if (!removed) {
    return Wrapf(removed.error(),
                 "failed to delete the original unencrypted acquisition folder: {}",
                 removed.error());
  }
  return {};
}

}  // namespace kestrel::acquisition
