/*
 * Opens and reads input files under fixed bounds. ReadRegular gets its file from OpenRegular and
 * gathers it block by block up to a limit, while LineReader cuts a stream into lines, carrying a
 * partial line in current_ from one block to the next. Both report a limit through SizeText.
 */
#include "input.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cstring>

namespace kestrel::verify {
namespace {

constexpr size_t kBlock = 64 * 1024;

}  // namespace

// Picks a unit that divides evenly, so nothing is rounded: 65536 gives "64 KiB", 1536 stays "1536
// bytes".
std::string SizeText(size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

Result<platform::File> OpenRegular(const std::string& path, Links links) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it has no effect
  // on the reads of a regular file.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  auto f = platform::File::Open(path, flags);
  if (!f) return std::unexpected(f.error());
  auto st = f->Stat();
  if (!st) return std::unexpected(st.error());
  // Asked of the open file, not of the path, so the object judged is the one that will be read.
  if (!S_ISREG(st->st_mode)) return Failf("{} is not a regular file", path);
  return f;
}

Result<std::string> ReadRegular(const std::string& path, size_t limit, Links links) {
  auto f = OpenRegular(path, links);
  if (!f) return std::unexpected(f.error());
  std::string out;
  char buf[kBlock];
  for (;;) {
    auto n = f->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    // Tested before appending, so out stays within the limit; exactly limit bytes still pass.
    if (out.size() + *n > limit) return Failf("{} is larger than {}", path, SizeText(limit));
    out.append(buf, *n);
  }
  return out;
}

// The returned view points into current_, which the next call clears: copy a line that must
// outlive it.
Result<std::optional<std::string_view>> LineReader::Next() {
  current_.clear();
  for (;;) {
    if (pos_ < buf_.size()) {
      const char* start = buf_.data() + pos_;
      const size_t avail = buf_.size() - pos_;
      const void* lf = std::memchr(start, '\n', avail);
      const size_t take = lf ? static_cast<const char*>(lf) - start : avail;
      if (current_.size() + take > limit_) {
        return Failf("line {} is longer than {}", line_ + 1, SizeText(limit_));
      }
      current_.append(start, take);
      pos_ += take;
      if (lf) {
        ++pos_;
        ++line_;
        terminated_ = true;
        return std::optional<std::string_view>(current_);
      }
    }
    if (eof_) {
      // After "a\n" nothing is left and the stream ends without an extra empty line; after "a\nb"
      // the b is returned as unterminated.
      if (current_.empty()) return std::optional<std::string_view>();
      ++line_;
      terminated_ = false;
      return std::optional<std::string_view>(current_);
    }
    buf_.resize(kBlock);
    auto n = src_.Read(buf_.data(), buf_.size());
    if (!n) return std::unexpected(n.error());
    buf_.resize(*n);
    pos_ = 0;
    if (*n == 0) eof_ = true;
  }
}

}  // namespace kestrel::verify
