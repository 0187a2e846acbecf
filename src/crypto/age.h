// The age file-encryption format, version 1 (age-encryption.org/v1), for one
// X25519 recipient. Only the format is written here; every primitive (X25519,
// HKDF-SHA-256, HMAC-SHA-256, ChaCha20-Poly1305, randomness) is OpenSSL's.
//
// An encrypted file is
//   header:  "age-encryption.org/v1\n"
//            "-> X25519 <ephemeral share>\n<wrapped file key>\n"
//            "--- <HMAC of the header up to and including '---'>\n"
//   payload: a 16-byte random nonce, then the plaintext in 64 KiB chunks,
//            each sealed with ChaCha20-Poly1305 under a key derived from the
//            file key and the nonce; the chunk nonce is an 11-byte big-endian
//            counter and a byte that is 1 on the last chunk only.
// The last chunk is empty only when the whole payload is empty, so a payload
// that is a multiple of 64 KiB ends with a full last chunk.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::crypto {

// An X25519 public key ("age1..." in its text form).
struct X25519Recipient {
  std::array<unsigned char, 32> key{};
};

// Parses the Bech32 text form of a recipient. The errors carry the reference
// implementation's wording: "malformed recipient \"<s>\": <reason>".
Result<X25519Recipient> ParseX25519Recipient(std::string_view s);

// How ReadRecipientFile words a file that cannot be read.
enum class ReadFailure {
  kAsIs,     // the system's error, unchanged
  kWrapped,  // "failed to read public key: <reason>"
};

// Reads a file that holds one recipient (key.txt) with ReadKeyText: its whole
// text, without leading and trailing white space, must be the recipient's
// text form. Text that is not gives ParseKeyText's error, which never quotes
// the file's content.
Result<X25519Recipient> ReadRecipientFile(const std::string& path, ReadFailure read_failure);

// Encrypts everything written to it for one recipient. Construction writes the
// header and the payload nonce; Write seals every full chunk as soon as more
// data follows it; Close seals the last chunk. The downstream sink is never
// closed by this layer. After a downstream failure every later call returns
// that failure; Close is idempotent and repeats its first result.
class AgeWriter : public WriteCloser {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;

  // Writes into `dst`, which must outlive the writer.
  static Result<std::unique_ptr<AgeWriter>> New(Writer& dst, const X25519Recipient& recipient);

  ~AgeWriter() override;
  AgeWriter(const AgeWriter&) = delete;
  AgeWriter& operator=(const AgeWriter&) = delete;

  Status Write(std::string_view data) override;
  Status Close() override;

 private:
  struct Cipher;
  explicit AgeWriter(Writer* dst);
  Status Start(const X25519Recipient& recipient);
  // Seals `size` bytes at `data` as the next chunk and writes it out.
  Status SealChunk(const unsigned char* data, size_t size, bool last);

  Writer* dst_;
  std::unique_ptr<Cipher> cipher_;
  std::array<unsigned char, 32> payload_key_{};
  std::array<unsigned char, 12> nonce_{};  // counter (11 bytes) and last flag
  std::vector<unsigned char> plain_;       // the pending chunk, at most kChunkSize
  std::vector<unsigned char> sealed_;      // kChunkSize + tag
  Status failed_;
  bool closed_ = false;
  Status close_result_;
};

}  // namespace kestrel::crypto
