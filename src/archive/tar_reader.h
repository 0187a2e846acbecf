// A streaming reader of tar archives as a phone's tar writes them: ustar and
// GNU headers, GNU long names ('L', 'K') and pax extended headers ('x', 'g'),
// of which the keys path, linkpath, size and mtime are used.
//
// The archive comes from the phone and is untrusted. Every header is checked
// (checksum, octal or base-256 numbers, names) and a header that fails is
// the end of the reading, with an error. Nothing is ever held whole in
// memory but the metadata records (long names, pax headers), which are
// bounded. A member's size only says how many of the bytes that follow belong
// to it: its content is handed on as it arrives, so a size beyond what
// arrives costs nothing but shows as a cut member.
//
// The reader creates nothing: what becomes of a member is the handler's
// decision, made from its name and type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::archive {

// A modification time: seconds since the epoch and nanoseconds.
struct TarTime {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// The most of a refused time's text that a member keeps.
inline constexpr size_t kMaxTimeText = 64;

struct TarMember {
  // The member's name as the archive gives it (pax path, GNU long name, or
  // the ustar prefix and name joined).
  std::string name;
  // The header's type flag: '0' (or NUL, '7') a regular file, '1' a hard
  // link, '2' a symbolic link, '3' and '4' devices, '5' a folder, '6' a FIFO.
  char type = '0';
  uint64_t size = 0;
  // None when a pax record gave a time beyond what TarTime holds (seconds
  // beyond 64 bits); `mtime_beyond` then holds that record's text (its
  // first kMaxTimeText bytes), so that the time not kept can be said.
  std::optional<TarTime> mtime;
  std::string mtime_beyond;
  // The target of a link.
  std::string link;

  bool regular() const { return type == '0' || type == '\0' || type == '7'; }
  // A short description of the type ("a symbolic link to X", "a FIFO") for
  // messages.
  std::string Describe() const;
};

class TarHandler {
 public:
  virtual ~TarHandler() = default;
  // Member `m` begins. Returns the sink for its content, or null to skip the
  // content; an error ends the reading.
  virtual Result<Writer*> Begin(const TarMember& m) = 0;
  // Member `m` arrived whole.
  virtual Status End(const TarMember& m) = 0;
};

struct TarLimits {
  // The longest metadata record (long name, pax header) that is read.
  uint64_t max_record = 1 << 20;
};

class TarReader : public Writer {
 public:
  explicit TarReader(TarHandler& handler, TarLimits limits = {});

  // The next bytes of the archive. Fails (and refuses all later bytes) on a
  // damaged header or when the handler fails.
  Status Write(std::string_view data) override;

  // True once the end-of-archive blocks were read.
  bool ended() const { return state_ == State::kEnd; }
  // The bytes taken so far: those after the end blocks are not.
  uint64_t consumed() const { return consumed_; }
  // The member whose content is being read, if any (after the stream ended:
  // the member it was cut in), and how many of its bytes arrived.
  const TarMember* open_member() const { return state_ == State::kData ? &member_ : nullptr; }
  uint64_t open_received() const { return received_; }
  // After the last byte: success when the archive ended as it should; an
  // error describing where it was cut otherwise (after a failed Write, that
  // failure).
  Status Finish() const;

 private:
  enum class State { kHeader, kData, kPadding, kRecord, kEnd, kFailed };

  // Write's work: `data` keeps what was not taken.
  Status Take(std::string_view& data);
  Status Header(std::string_view block);
  Status StartMember();
  Status Fail(Status s);
  Status ApplyPax(std::string_view text, bool global);

  TarHandler& handler_;
  TarLimits limits_;
  State state_ = State::kHeader;
  std::string block_;  // a partial header block
  TarMember member_;
  Writer* sink_ = nullptr;
  uint64_t received_ = 0;
  uint64_t padding_ = 0;
  // A metadata record being read: its type and content.
  char record_type_ = 0;
  uint64_t record_size_ = 0;
  std::string record_;
  // What earlier metadata records say about the next member.
  std::optional<std::string> next_name_, next_link_;
  std::optional<uint64_t> next_size_;
  // An empty next_mtime_ with text: the pax time that was refused.
  std::optional<std::optional<TarTime>> next_mtime_;
  std::string next_mtime_beyond_;
  bool zero_block_ = false;  // the last header block was all zeros
  Status error_;
  uint64_t consumed_ = 0;
};

}  // namespace kestrel::archive
