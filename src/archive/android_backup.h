// A streaming reader of Android backup files ("adb backup"): a text header of
// four lines ("ANDROID BACKUP", the format version, "1" when the rest is a
// zlib stream and "0" when it is not, the encryption: "none" or "AES-256"),
// then a tar archive, compressed or not. An encrypted backup carries five
// more header lines (salts, rounds, IV, the wrapped master key) before its
// ciphertext; without the password it cannot be read, so its content is
// counted, never interpreted.
//
// The stream comes from the phone and is untrusted: every header line is
// bounded, the version and the flag must be plain numbers, and the inflater
// hands the tar on in bounded pieces as the bytes arrive, so memory stays
// bounded whatever the size of the backup or the ratio of its compression.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::archive {

struct BackupHeader {
  int version = 0;
  bool compressed = false;
  // As the header says it: "none", "AES-256", ...
  std::string encryption;
  bool encrypted() const { return encryption != "none"; }
};

class AndroidBackupReader : public Writer {
 public:
  // `payload` receives the tar archive (inflated when compressed) of an
  // unencrypted backup.
  explicit AndroidBackupReader(Writer* payload);
  ~AndroidBackupReader() override;
  AndroidBackupReader(const AndroidBackupReader&) = delete;
  AndroidBackupReader& operator=(const AndroidBackupReader&) = delete;

  // The next bytes of the backup file. Fails (and refuses all later bytes)
  // on a damaged header or zlib stream, or when the payload refuses.
  Status Write(std::string_view data) override;

  // After the last byte: success when the header was whole and, for a
  // compressed backup, the zlib stream ended; the reason otherwise.
  Status Finish();

  // The header, once its four lines arrived.
  const std::optional<BackupHeader>& header() const { return header_; }
  // Bytes of the file, of the encrypted body, of the payload handed on, and
  // bytes after the end of the zlib stream (ignored).
  uint64_t received() const { return received_; }
  uint64_t payload_bytes() const { return payload_bytes_; }
  uint64_t trailing_bytes() const { return trailing_; }

 private:
  Status ReadHeader(std::string_view& data);
  Status Inflate(std::string_view data);
  Status Stop(Status s);

  Writer* payload_;
  std::string line_;
  std::vector<std::string> lines_;
  std::optional<BackupHeader> header_;
  // Header lines still to skip after the four (an encrypted backup's five).
  int skip_lines_ = 0;
  bool body_ = false;  // past the header
  bool zinit_ = false;
  bool zend_ = false;
  z_stream z_{};
  std::string out_;
  uint64_t received_ = 0;
  uint64_t payload_bytes_ = 0;
  uint64_t trailing_ = 0;
  Status error_;
};

// The longest header line that is read.
inline constexpr size_t kMaxBackupHeaderLine = 4096;

}  // namespace kestrel::archive
