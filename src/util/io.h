// Byte sinks and sources. Data flows one way through the program, from a
// device child process into a file or an archive entry; these two small
// interfaces are what each stage offers the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kestrel {

// A byte sink. Write either takes every byte or fails; a failed sink may
// refuse all later writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
};

// A byte sink that must be finished explicitly (an encryption layer, an
// archive). Close is idempotent.
class WriteCloser : public Writer {
 public:
  virtual Status Close() = 0;
};

// A byte source. Read returns the number of bytes placed in `buf` (at most
// `size`); 0 means the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// Writes into a string; handy for tests and small in-memory results.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    text_.append(data);
    return {};
  }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Passes writes on to `out` (or drops them when `out` is null), counts the
// bytes taken and remembers a refusal, so that a caller can tell the sink's
// own error from that of whatever fed it.
class CountingWriter : public Writer {
 public:
  explicit CountingWriter(Writer* out = nullptr) : out_(out) {}
  void set_out(Writer* out) { out_ = out; }
  Status Write(std::string_view data) override {
    if (out_ != nullptr) {
      if (auto s = out_->Write(data); !s) {
        refused_ = s;
        return s;
      }
    }
    count_ += data.size();
    return {};
  }
  // The bytes taken so far.
  uint64_t count() const { return count_; }
  // Success until `out` refused; then its error.
  const Status& refused() const { return refused_; }

 private:
  Writer* out_;
  uint64_t count_ = 0;
  Status refused_;
};

// Writes into a string of at most `limit` bytes. A write that does not fit
// takes nothing and is refused, so what is held never exceeds the limit (a
// child process writing into it is stopped at that point).
class LimitedStringWriter : public Writer {
 public:
  explicit LimitedStringWriter(size_t limit) : limit_(limit) {}
  Status Write(std::string_view data) override {
    if (data.size() > limit_ - text_.size()) {
      over_ = true;
      return Failf("the output is larger than {} bytes", limit_);
    }
    text_.append(data);
    return {};
  }
  // True once a write was refused for the limit.
  bool over() const { return over_; }
  std::string& str() { return text_; }

 private:
  size_t limit_;
  std::string text_;
  bool over_ = false;
};

// Reads from a string or byte buffer that outlives the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t size) override {
    size_t n = std::min(size, data_.size());
    data_.copy(buf, n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// Copies `src` into `dst` until the source ends; returns the bytes copied.
Result<uint64_t> Copy(Writer& dst, Reader& src);

}  // namespace kestrel
