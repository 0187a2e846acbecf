// The stages of an archive check run on their own threads, so that reading
// and hashing the file, decrypting, inflating, and hashing the entries
// overlap:
//
//   file -> (SHA-256 of the file) -> [ReadAhead thread]
//        -> (a signature's hash of the file) -> [ReadAhead thread, when checked]
//        -> age -> [ReadAhead thread] -> ZIP reader, inflating on the caller's thread
//        -> inflated data -> [AsyncDigest thread: SHA-256 and CRC-32]
//
// Memory is bounded by a few blocks per stage, whatever the archive's size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hash_list.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::verify {

// A reader that also hashes everything read through it and counts it.
class HashingReader : public Reader {
 public:
  explicit HashingReader(Reader& src) : src_(src) {}
  Result<size_t> Read(char* buf, size_t size) override {
    auto n = src_.Read(buf, size);
    if (n && *n > 0) {
      sha_.Update(buf, *n);
      bytes_ += *n;
    }
    return n;
  }
  // Reads the source to its end (hashing it).
  Status Drain();
  std::string Digest() { return sha_.Finish(); }
  uint64_t bytes() const { return bytes_; }

 private:
  Reader& src_;
  Sha256 sha_;
  uint64_t bytes_ = 0;
};

// A reader that computes one more digest of what is read through it (a
// signature's own hash), or none when `md` is null.
class DigestReader : public Reader {
 public:
  DigestReader(Reader& src, const EVP_MD* md) : src_(src) {
    if (md != nullptr) hash_.emplace(md);
  }
  Result<size_t> Read(char* buf, size_t size) override {
    auto n = src_.Read(buf, size);
    if (n && *n > 0 && hash_) hash_->Update(std::string_view(buf, *n));
    return n;
  }
  // The raw digest; empty when there was no algorithm.
  std::string Digest() { return hash_ ? hash_->Raw() : std::string(); }

 private:
  Reader& src_;
  std::optional<Hash> hash_;
};

// Reads `src` ahead on a thread of its own, in blocks, and hands the blocks
// to Read in order; the source's end or error arrives after the blocks read
// before it. When the source has ended or failed, `after` runs on that
// thread (to finish work that must see the whole file).
class ReadAhead : public Reader {
 public:
  ReadAhead(Reader& src, std::function<void()> after);
  ~ReadAhead() override;
  Result<size_t> Read(char* buf, size_t size) override;
  // Reads and drops what is left, waits for the thread to end, and returns
  // the error that ended the source, if any.
  std::optional<Error> Finish();

 private:
  struct Block {
    std::string data;
    size_t pos = 0;
    std::optional<Error> error;
    bool end = false;
  };
  void Run(std::stop_token stop);

  Reader& src_;
  std::function<void()> after_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Block> ready_;
  std::vector<std::string> spare_;  // buffers of blocks already read, for reuse
  bool done_ = false;               // the consumer reached the end or an error
  std::jthread thread_;
};

// The digests of one entry's data.
struct EntryDigest {
  std::string sha256;  // lower-case hex
  uint32_t crc32 = 0;
};

// SHA-256 and CRC-32 on a thread of their own: the caller fills blocks and
// submits them.
class AsyncDigest {
 public:
  static constexpr size_t kBlockSize = 1 << 20;
  AsyncDigest();
  ~AsyncDigest();
  // A block of kBlockSize bytes to fill.
  std::string& Acquire();
  // Hands the block taken last, holding `size` bytes, to the hashing thread.
  void Submit(size_t size);
  // Waits for every block submitted and returns their digests; the next
  // block starts new ones.
  EntryDigest Finish();

 private:
  void Run(std::stop_token stop);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<std::string>> free_;
  std::unique_ptr<std::string> filling_;
  std::deque<std::pair<std::unique_ptr<std::string>, size_t>> queue_;
  bool finish_ = false;
  std::optional<EntryDigest> digest_;
  Sha256 sha_;
  uint32_t crc_ = 0;
  std::jthread thread_;
};

}  // namespace kestrel::verify
