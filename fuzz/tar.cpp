// The tar streams of copied folders: the phone writes them, so any header,
// long name, pax record or cut may arrive, in pieces of any size. Whatever
// the input, the reader never hands a member more bytes than its header
// says, never more bytes than arrived, keeps its metadata records within
// their bound, refuses every byte after a failure, calls no stream whole
// that ended inside a member, and hands on a time only as a valid one (or,
// beyond 64-bit seconds, none with its bounded text).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/tar_reader.h"
#include "util/io.h"

using namespace kestrel;

namespace {

constexpr uint64_t kMaxRecord = 4096;

class Checker : public archive::TarHandler, public Writer {
 public:
  Result<Writer*> Begin(const archive::TarMember& m) override {
    // A name or link target comes from one header or one bounded record.
    if (m.name.size() > kMaxRecord + 512 || m.link.size() > kMaxRecord + 512) __builtin_trap();
    if (open_) __builtin_trap();  // a member begins while another is open
    if (m.mtime && (m.mtime->nanoseconds >= 1000000000 || !m.mtime_beyond.empty())) {
      __builtin_trap();
    }
    if (m.mtime_beyond.size() > archive::kMaxTimeText) __builtin_trap();
    open_ = true;
    size_ = m.size;
    got_ = 0;
    return static_cast<Writer*>(this);
  }
  Status End(const archive::TarMember& m) override {
    if (!open_ || got_ != m.size || m.size != size_) __builtin_trap();
    open_ = false;
    return {};
  }
  Status Write(std::string_view data) override {
    got_ += data.size();
    total_ += data.size();
    if (!open_ || got_ > size_) __builtin_trap();
    return {};
  }
  uint64_t total() const { return total_; }
  bool open() const { return open_; }

 private:
  bool open_ = false;
  uint64_t size_ = 0, got_ = 0, total_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Checker checker;
  archive::TarReader reader(checker, {.max_record = kMaxRecord});
  size_t at = 0, piece = size % 613 + 1;
  bool failed = false;
  while (at < input.size()) {
    size_t n = std::min(piece, input.size() - at);
    Status s = reader.Write(input.substr(at, n));
    if (failed && s) __builtin_trap();  // bytes after a failure are refused
    if (!s) failed = true;
    at += n;
    piece = piece * 7 % 1531 + 1;
  }
  if (checker.total() > input.size()) __builtin_trap();
  Status end = reader.Finish();
  if (failed && end) __builtin_trap();
  // A stream read to a sound end leaves no member cut.
  if (end && checker.open()) __builtin_trap();
  return 0;
}
