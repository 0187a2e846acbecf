#include "acquisition/secure.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "archive/zip_stream_writer.h"
#include "crypto/age.h"
#include "crypto/key_text.h"
#include "crypto/sha256.h"
#include "log/logger.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "util/strings.h"

namespace kestrel::acquisition {
namespace {

// A write buffer in front of a sink, so that small ZIP records do not each
// become a write of their own.
class BlockWriter : public Writer {
 public:
  explicit BlockWriter(Writer& file) : file_(file) {}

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
  static constexpr size_t kSize = 64 * 1024;
  Writer& file_;
  char buf_[kSize];
  size_t used_ = 0;
};

}  // namespace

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
  if (!acq.store) return Fail("the acquisition has no store");
  return acq.store->WriteHashList();
}

Status WriteZip(const std::string& folder, const Ledger& ledger, Writer& sink) {
  BlockWriter out(sink);
  archive::ZipStreamWriter zip(out);
  // The hash list goes last, as in the archive of a streaming run, so that a
  // reader meets every entry before the list that covers it.
  auto entries = ledger.InWalkOrder();
  std::stable_partition(entries.begin(), entries.end(),
                        [](const LedgerEntry* e) { return !e->manifest; });
  // SHA256SUMS and its signature after it, last of all.
  std::stable_partition(entries.begin(), entries.end(),
                        [](const LedgerEntry* e) { return !e->checksums; });
  for (const LedgerEntry* e : entries) {
    std::string path = platform::JoinPath(folder, e->name);
    auto st = platform::Lstat(path);
    if (!st) {
      if (!st.error().IsNotFound())
        log::Errorf("ERROR: {} is not in the archive: {}", path, st.error());
      continue;
    }
    uint32_t mode = static_cast<uint32_t>(st->st_mode) & 0177777;
    if (e->folder) {
      if (!S_ISDIR(st->st_mode)) {
        log::Errorf("ERROR: {} is not in the archive: no longer a folder", path);
        continue;
      }
      if (auto entry = zip.CreateEntry(e->name + "/", st->st_mtime, mode); !entry) {
        return Wrap(entry.error(), "failed to add directory to ZIP");
      }
      continue;
    }
    // Opened without following a link and checked again: what is packed is
    // this very file.
    auto src = platform::File::Open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    auto now = src ? src->Stat() : Result<struct stat>();
    if (!src || !now || !S_ISREG(now->st_mode)) {
      log::Errorf("ERROR: {} is not in the archive: not a regular file", path);
      continue;
    }
    auto entry = zip.CreateEntry(e->name, now->st_mtime, mode);
    if (!entry) return Wrap(entry.error(), "failed to add directory to ZIP");
    platform::FileReader reader(*src);
    if (auto n = Copy(**entry, reader); !n) {
      return Wrap(n.error(), "failed to add directory to ZIP");
    }
  }
  if (auto s = zip.Close(); !s) return Wrap(s.error(), "failed to finish ZIP file");
  if (auto s = out.Flush(); !s) return Wrap(s.error(), "failed to finish ZIP file");
  return {};
}

bool SecureStorageAsked(const Acquisition& acq) {
  const std::string& key_path =
      acq.key.key_path.empty() ? crypto::DefaultKeyLocation().key_path : acq.key.key_path;
  auto st = platform::Stat(key_path);
  return st || !st.error().IsNotFound();
}

void RecordUnencrypted(Acquisition& acq, std::string_view what) {
  if (!acq.store || acq.Streaming()) return;
  std::string text = fmt::format(
      "Secure storage of this acquisition ({}) was asked for: a key file lay where the run "
      "looks for one.\n{}\nThe acquisition in this folder is unencrypted.\nWritten {}\n",
      acq.UUID, what, Timestamp::Now().Rfc3339());
  if (auto s = acq.store->SaveString("secure-storage.txt", text); !s) {
    log::Errorf("ERROR: failed to record in the folder that it is unencrypted: {}", s.error());
    return;
  }
  // The note is evidence like the rest: the hash list is written again to
  // cover it.
  if (auto s = acq.store->WriteHashList(); !s) {
    log::ErrorExc("Failed to generate list of file hashes", s.error());
  }
}

Status StoreSecurely(Acquisition& acq) {
  return StoreSecurelyIn(acq, acq.key.key_path.empty() ? crypto::DefaultKeyLocation() : acq.key);
}

Status StoreSecurelyIn(Acquisition& acq, const std::string& folder) {
  return StoreSecurelyIn(acq, crypto::KeyLocation::Beside(folder));
}

Status StoreSecurelyIn(Acquisition& acq, const crypto::KeyLocation& key) {
  if (acq.Streaming()) return {};
  const std::string& key_path = key.key_path;
  const std::string& folder = key.archive_folder;
  if (auto st = platform::Stat(key_path); !st && st.error().IsNotFound()) return {};

  // The key is checked before anything is written.
  auto recipient = crypto::ReadRecipientFile(key_path, crypto::ReadFailure::kAsIs);
  if (!recipient && !acq.keyUnusable.empty()) {
    // The run said at its start that it goes on unencrypted for this key:
    // the same story to its end, no claim of secure storage.
    std::string_view name = key_path;
    if (auto slash = name.rfind('/'); slash != std::string_view::npos)
      name.remove_prefix(slash + 1);
    log::Warning(
        fmt::format("WARNING: {} is still unusable ({}); the acquisition in {} stays "
                    "unencrypted",
                    name, recipient.error(), acq.StoragePath));
    RecordUnencrypted(acq, fmt::format("The key file {} was unusable at the start of the run ({}) "
                                       "and still is at its end ({}).",
                                       key_path, acq.keyUnusable, recipient.error()));
    return {};
  }
  log::Info("You provided an age public key, storing the acquisition securely.");
  if (!recipient) return std::unexpected(recipient.error());

  log::Info("Compressing and encrypting the acquisition folder. This might take a while...");
  // The ZIP archive goes straight into the encryption: no plaintext copy of
  // it ever reaches the disk. Created exclusively: an existing file is never
  // ours to merge with.
  std::string age_path = platform::JoinPath(folder, acq.UUID + ".zip.age");
  auto enc = platform::File::Open(age_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!enc) return Wrap(enc.error(), "unable to create encrypted file");
  // A second signal from here on ends the program at once: the partial
  // encrypted file goes with it, and the console says what is left.
  platform::SetAbortNote(
      fmt::format("kestrel: stopped during secure storage; the acquisition folder {} is intact "
                  "and unencrypted, the partial {} was removed\n",
                  acq.StoragePath, age_path),
      age_path);
  auto failed = [&](Error e) -> Status {
    (void)enc->Close();
    (void)platform::Remove(age_path);
    platform::SetAbortNote("", "");
    return std::unexpected(std::move(e));
  };
  crypto::HashingWriter hashed(*enc);
  auto age = crypto::AgeWriter::New(hashed, *recipient);
  if (!age) return failed(Wrap(age.error(), "failed to create encrypted file").error());
  if (auto s = WriteZip(acq.StoragePath, acq.store->ledger(), **age); !s) return failed(s.error());
  if (auto s = (*age)->Close(); !s) {
    return failed(Wrap(s.error(), "failed to close encrypted file").error());
  }
  // The encrypted file must be on disk before anything is deleted.
  if (auto s = enc->Sync(); !s) {
    return failed(Wrap(s.error(), "failed to close encrypted file").error());
  }
  if (auto s = enc->Close(); !s) {
    return failed(Wrap(s.error(), "failed to close encrypted file").error());
  }
  platform::SetAbortNote("", "");
  acq.encryptedPath = age_path;
  acq.encryptedSha256 = hashed.hash().HexDigest();
  log::Infof("Acquisition successfully encrypted at {}", age_path);
  if (auto s = WriteDigestFile(age_path, acq.encryptedSha256); !s) {
    log::Errorf("ERROR: failed to write the archive's digest beside it: {}", s.error());
  }
  CloseLog(acq);
  // Only what this run made goes: never the encrypted archive, the
  // executable, key.txt or anything that was in the folder before.
  Status removed = RemoveRecorded(acq.StoragePath, acq.store->ledger());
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
    return Wrap(removed.error(), "failed to delete the original unencrypted acquisition folder");
  }
  return {};
}

}  // namespace kestrel::acquisition
