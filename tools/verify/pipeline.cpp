/*
 * Moves slow work onto other threads and keeps the data in order between them. In ReadAhead a
 * thread fills blocks from the source and queues them in ready_; the caller's Read copies them out
 * and hands emptied buffers back through spare_. In AsyncDigest the caller fills blocks taken with
 * Acquire and queues them with Submit, the thread hashes them and returns them to free_, and
 * Finish collects the digests. One mutex and one condition variable per object guard these queues,
 * whose limits make the faster side wait.
 */
#include "pipeline.h"

#include <zlib.h>

#include <cstring>

namespace kestrel::verify {
namespace {

constexpr size_t kReadBlock = 1 << 20;
constexpr size_t kReadDepth = 8;
constexpr size_t kHashBlocks = 6;

}  // namespace

Status HashingReader::Drain() {
  std::vector<char> buf(kReadBlock);
  for (;;) {
    auto n = Read(buf.data(), buf.size());
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
  }
}

ReadAhead::ReadAhead(Reader& src, std::function<void()> after)
    : src_(src), after_(std::move(after)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// The stop request wakes a thread waiting for room, which then leaves without running after_.
// jthread joins in its own destructor, and thread_ is declared last, so the mutex and the queues
// outlive the thread.
ReadAhead::~ReadAhead() {
  thread_.request_stop();
  cv_.notify_all();
}

void ReadAhead::Run(std::stop_token stop) {
  for (;;) {
    Block b;
    {
      // Buffers are reused: a fresh one would be zeroed and faulted in anew.
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        b.data = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    b.data.resize(kReadBlock);
    size_t filled = 0;
    // A source may return less than asked, so reads are gathered here and a block is queued short
    // only at the end or on an error.
    while (filled < b.data.size()) {
      auto n = src_.Read(b.data.data() + filled, b.data.size() - filled);
      if (!n) {
        b.error = n.error();
        break;
      }
      if (*n == 0) {
        b.end = true;
        break;
      }
      filled += *n;
    }
    b.data.resize(filled);
    const bool last = b.end || b.error.has_value();
    {
      std::unique_lock lock(mu_);
      // At most eight blocks of 1 MiB wait in ready_, so a slow consumer holds the source back.
      cv_.wait(lock, stop, [&] { return ready_.size() < kReadDepth; });
      if (stop.stop_requested()) return;
      ready_.push_back(std::move(b));
    }
    cv_.notify_all();
    if (last) break;
  }
  if (after_) after_();
}

Result<size_t> ReadAhead::Read(char* buf, size_t size) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return !ready_.empty(); });
    Block& b = ready_.front();
    if (b.pos < b.data.size()) {
      const size_t n = std::min(size, b.data.size() - b.pos);
      std::memcpy(buf, b.data.data() + b.pos, n);
      b.pos += n;
      return n;
    }
    // Once the end or an error is reached, it stays at the front.
    if (b.error) return std::unexpected(*b.error);
    if (b.end) return size_t{0};
    spare_.push_back(std::move(b.data));
    ready_.pop_front();
    cv_.notify_all();
  }
}

std::optional<Error> ReadAhead::Finish() {
  std::optional<Error> error;
  {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return !ready_.empty(); });
      Block& b = ready_.front();
      if (b.error) {
        error = b.error;
        break;
      }
      if (b.end) break;
      spare_.push_back(std::move(b.data));
      ready_.pop_front();
      cv_.notify_all();
    }
  }
  // The last block is queued before after_ runs, so it is this join that tells the caller its work
  // is done.
  if (thread_.joinable()) thread_.join();
  return error;
}

AsyncDigest::AsyncDigest() {
  for (size_t i = 0; i < kHashBlocks; ++i) {
    free_.push_back(std::make_unique<std::string>(kBlockSize, '\0'));
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

AsyncDigest::~AsyncDigest() {
  thread_.request_stop();
  cv_.notify_all();
}

// Each Acquire needs its Submit before the next one, since filling_ holds a single block and a
// second Acquire would overwrite it.
std::string& AsyncDigest::Acquire() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !free_.empty(); });
  filling_ = std::move(free_.back());
  free_.pop_back();
  return *filling_;
}

void AsyncDigest::Submit(size_t size) {
  {
    std::lock_guard lock(mu_);
    queue_.emplace_back(std::move(filling_), size);
  }
  cv_.notify_all();
}

EntryDigest AsyncDigest::Finish() {
  std::unique_lock lock(mu_);
  finish_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return digest_.has_value(); });
  EntryDigest out = std::move(*digest_);
  digest_.reset();
  return out;
}

void AsyncDigest::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, stop, [&] { return !queue_.empty() || finish_; });
    if (stop.stop_requested()) return;
    if (!queue_.empty()) {
      auto [block, size] = std::move(queue_.front());
      queue_.pop_front();
      // sha_ and crc_ are used by this thread alone, so hashing needs no lock and the caller can
      // fill another block meanwhile.
      lock.unlock();
      sha_.Update(block->data(), size);
      crc_ = static_cast<uint32_t>(
          crc32_z(crc_, reinterpret_cast<const unsigned char*>(block->data()), size));
      lock.lock();
      free_.push_back(std::move(block));
      cv_.notify_all();
      continue;
    }
    // Every block submitted before Finish has been hashed.
    finish_ = false;
    digest_ = EntryDigest{sha_.Finish(), crc_};
    crc_ = 0;
    cv_.notify_all();
  }
}

}  // namespace kestrel::verify
