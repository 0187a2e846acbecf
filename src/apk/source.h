// Random access to the bytes of an APK. Every reader in this library goes
// through Source::ReadAt, so a file is read piecewise with pread and never
// loaded whole; the fuzzer and the tests use an in-memory source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "util/error.h"

namespace kestrel::apk {

class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() const = 0;
  // Fills `buf` with exactly `n` bytes from `offset`; fails when the range
  // runs past the end or the read fails.
  virtual Status ReadAt(uint64_t offset, void* buf, size_t n) const = 0;

  // Reads `n` bytes at `offset` into a new string. Callers bound `n`.
  Result<std::string> Read(uint64_t offset, size_t n) const;
};

// A file opened read-only; reads with pread.
class FileSource : public Source {
 public:
  static Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  uint64_t size() const override { return size_; }
  Status ReadAt(uint64_t offset, void* buf, size_t n) const override;

 private:
  FileSource(platform::File file, uint64_t size) : file_(std::move(file)), size_(size) {}
  platform::File file_;
  uint64_t size_;
};

// Bytes held by the caller, which outlive the source.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  Status ReadAt(uint64_t offset, void* buf, size_t n) const override;

 private:
  std::string_view data_;
};

}  // namespace kestrel::apk
