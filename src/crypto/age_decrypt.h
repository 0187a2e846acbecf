// Reading the age format, version 1 (age-encryption.org/v1), with X25519
// identities: the counterpart of AgeWriter (crypto/age.h), used to check an
// encrypted acquisition without writing its plaintext anywhere.
//
// The header is read and its MAC checked before a single payload byte is
// returned. The payload is opened chunk by chunk (64 KiB of plaintext and a
// 16-byte tag each); every byte Read returns has been authenticated, and the
// end of the payload is accepted only after the chunk flagged as last. So a
// cut file, a changed byte or bytes appended after the last chunk are always
// errors, and the plaintext before the damage is exactly what was written.
//
// Key material never reaches a message: identity errors name the line, not
// its text.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::crypto {

// An X25519 identity ("AGE-SECRET-KEY-1..." in its text form) and the public
// key it belongs to. The secret is erased on destruction.
struct X25519Identity {
  std::array<unsigned char, 32> secret{};
  std::array<unsigned char, 32> public_key{};
  X25519Identity() = default;
  X25519Identity(const X25519Identity&) = default;
  X25519Identity& operator=(const X25519Identity&) = default;
  ~X25519Identity();
};

// Parses an identity file as age-keygen writes it: one identity per line,
// blank lines and lines beginning with '#' ignored. At least one identity is
// required; a line that is not one gives "line N is not an age X25519
// identity" (the line itself is never shown).
Result<std::vector<X25519Identity>> ParseIdentities(std::string_view text);

// Why opening an encrypted file failed, for callers that choose their exit
// status by it.
enum class AgeFailure {
  kNone,
  kRead,        // the source could not be read
  kNotAge,      // the file does not begin with the age version line
  kNoIdentity,  // no identity unwraps the file key
  kDamaged,     // a malformed header, a wrong header MAC, a file cut inside the header
};

class AgeReader : public Reader {
 public:
  static constexpr size_t kChunkSize = 64 * 1024;
  static constexpr size_t kTagSize = 16;

  // Reads the header and the payload nonce from `src` (which must outlive the
  // reader) and unwraps the file key with the first identity that matches.
  // Errors:
  //   "not an age file: it does not begin with \"age-encryption.org/v1\""
  //   "no identity matches the archive's recipients"
  //   "malformed age header: <reason>"
  //   "age header authentication failed: the header was altered or damaged"
  //   "the file ends inside the age header" / "... before the payload nonce"
  // and the source's own read errors. `failure`, when given, tells which.
  static Result<std::unique_ptr<AgeReader>> New(Reader& src,
                                                std::span<const X25519Identity> identities,
                                                AgeFailure* failure = nullptr);
  ~AgeReader() override;
  AgeReader(const AgeReader&) = delete;
  AgeReader& operator=(const AgeReader&) = delete;

  // Returns authenticated plaintext; 0 only after the last chunk, when the
  // source ended right behind it. Every genuine chunk is handed out before an
  // error about what follows it. Errors name the chunk and its byte offset in
  // the file:
  //   "age payload chunk N at byte offset X failed authentication: the file
  //    was altered or damaged there"
  //   "... failed authentication: the file is cut short or damaged there"
  //    (a chunk shorter than a full one, at the end of the file)
  //   "the file is cut short: the age payload ends at byte offset X without
  //    its last chunk"
  //   "data follows the last age payload chunk at byte offset X"
  // After an error every later call returns it.
  Result<size_t> Read(char* buf, size_t size) override;

  // Size of the header and payload nonce: the file offset of the first chunk.
  uint64_t payload_offset() const { return payload_offset_; }

 private:
  struct Cipher;
  AgeReader(Reader& src);
  Status ReadHeader(std::span<const X25519Identity> identities, AgeFailure* failure);
  // The next line of the header, without its line feed; appends the line
  // with it to `header`.
  Result<std::string> NextHeaderLine(std::string& header);
  // Fills in_ until it holds `want` unread bytes or the source ends.
  Status Fill(size_t want);
  // Opens the next chunk into plain_.
  Status NextChunk();

  Reader& src_;
  std::unique_ptr<Cipher> cipher_;
  std::array<unsigned char, 32> payload_key_{};
  std::array<unsigned char, 12> nonce_{};
  std::unique_ptr<char[]> in_;  // bytes read from the source, not yet used
  size_t in_size_ = 0;
  size_t in_pos_ = 0;
  size_t in_end_ = 0;
  bool src_done_ = false;
  std::unique_ptr<char[]> plain_;  // the opened chunk
  size_t plain_touched_ = 0;       // bytes of plain_ ever written
  size_t plain_pos_ = 0;
  size_t plain_end_ = 0;
  uint64_t chunk_index_ = 0;
  uint64_t payload_offset_ = 0;
  bool last_seen_ = false;
  Status pending_;  // an error found while opening the chunk handed out last
  Status failed_;
};

}  // namespace kestrel::crypto
