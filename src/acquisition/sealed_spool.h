// A scratch copy of a stream that must be read twice where no plaintext may
// reach the disk (streaming mode): the bytes are encrypted with a random key
// that exists only in this process's memory (ChaCha20) into an unnamed
// temporary file, and decrypted again when read back. The file is unlinked
// as soon as it is made, so nothing of it outlives the process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/files.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::acquisition {

class SealedSpool : public Writer {
 public:
  // Makes the spool in the system's folder for temporary files.
  static Result<std::unique_ptr<SealedSpool>> Create();
  ~SealedSpool() override;

  Status Write(std::string_view data) override;
  // Passes every byte written so far, decrypted, to `out`; returns the
  // SHA-256 of what it passed, in lower-case hexadecimal.
  Result<std::string> Replay(Writer& out);
  // Fills `buf` with the `n` bytes written at `offset`, decrypted; fails
  // when the range runs past what was written.
  Status ReadAt(uint64_t offset, char* buf, size_t n) const;
  uint64_t size() const { return size_; }

 private:
  SealedSpool() = default;

  platform::File file_;
  unsigned char key_[32] = {};
  unsigned char iv_[16] = {};
  void* enc_ = nullptr;  // the cipher context of the writes
  uint64_t size_ = 0;
};

}  // namespace kestrel::acquisition
