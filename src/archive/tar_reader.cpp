#include "archive/tar_reader.h"

#include <algorithm>
#include <limits>

#include "util/strings.h"

namespace kestrel::archive {
namespace {

constexpr size_t kBlock = 512;

std::string_view Field(std::string_view block, size_t at, size_t size) {
  return block.substr(at, size);
}

// A NUL-terminated text field.
std::string_view Text(std::string_view field) {
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

bool AllZero(std::string_view block) {
  return std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; });
}

// An octal number, optionally led by blanks and ended by a blank or NUL, or
// (first byte 0x80 or 0xff) a big-endian base-256 number.
Result<int64_t> Number(std::string_view field, std::string_view what) {
  auto bad = [&] { return Failf("tar: invalid {} field {}", what, Quote(field)); };
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    const bool negative = static_cast<unsigned char>(field[0]) == 0xff;
    if (!negative && static_cast<unsigned char>(field[0]) != 0x80) return bad();
    // Only the last eight bytes can hold a value; the rest is sign fill.
    for (size_t i = 1; i + 8 < field.size(); ++i) {
      if (static_cast<unsigned char>(field[i]) != (negative ? 0xff : 0x00)) return bad();
    }
    uint64_t v = 0;
    for (size_t i = field.size() - 8; i < field.size(); ++i) {
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    if (negative) return static_cast<int64_t>(v);  // two's complement
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
    return static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  int64_t v = 0;
  size_t digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    if (v > (std::numeric_limits<int64_t>::max() >> 3)) return bad();
    v = (v << 3) | (field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return bad();
  }
  (void)digits;
  return v;
}

bool ChecksumMatches(std::string_view block, int64_t stored) {
  int64_t unsigned_sum = 0, signed_sum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool in_field = i >= 148 && i < 156;
    const char c = in_field ? ' ' : block[i];
    unsigned_sum += static_cast<unsigned char>(c);
    signed_sum += static_cast<signed char>(c);
  }
  return stored == unsigned_sum || stored == signed_sum;
}

// A name from a record: trailing NULs are padding; a NUL before other bytes
// is no name.
Result<std::string> RecordName(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.find('\0') != std::string_view::npos) return Fail("tar: a name holds a NUL byte");
  return std::string(text);
}

Result<uint64_t> Decimal(std::string_view v, std::string_view what) {
  if (v.empty() || v.size() > 19) return Failf("tar: invalid pax {} {}", what, Quote(v));
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return Failf("tar: invalid pax {} {}", what, Quote(v));
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// A pax time: decimal seconds since the epoch, optionally negative and with
// a fraction. A number that no TarTime holds (its seconds beyond 64 bits)
// is no time: nothing, and the member keeps no time. Anything else that is
// not such a number is a damaged record.
Result<std::optional<TarTime>> PaxTime(std::string_view v) {
  auto bad = [&] { return Failf("tar: invalid pax mtime {}", Quote(v)); };
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string_view rest = v;
  const bool negative = rest.starts_with('-');
  if (negative) rest.remove_prefix(1);
  std::string_view whole = rest.substr(0, rest.find('.'));
  std::string_view frac = whole.size() < rest.size() ? rest.substr(whole.size() + 1) : "";
  if (whole.empty() || !digits(whole) || !digits(frac)) return bad();
  uint32_t ns = 0;
  for (size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < frac.size() ? frac[i] - '0' : 0);
  // The magnitude of the seconds, in full when it has at most 19 digits.
  while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
  if (whole.size() > 19) return std::optional<TarTime>();
  uint64_t secs = 0;
  for (char c : whole) secs = secs * 10 + static_cast<uint64_t>(c - '0');
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (secs > kMax) return std::optional<TarTime>();
    return TarTime{static_cast<int64_t>(secs), ns};
  }
  // -S.F is -(S+1) seconds and 1-F: the smallest time is -2^63 exactly.
  const uint64_t below = ns != 0 ? secs + 1 : secs;
  if (below > kMax + 1) return std::optional<TarTime>();
  const int64_t seconds = below == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                            : -static_cast<int64_t>(below);
  return TarTime{seconds, ns != 0 ? 1000000000 - ns : 0};
}

}  // namespace

std::string TarMember::Describe() const {
  switch (type) {
    case '1':
      return "a hard link to " + Quote(link);
    case '2':
      return "a symbolic link to " + Quote(link);
    case '3':
      return "a character device";
    case '4':
      return "a block device";
    case '5':
      return "a folder";
    case '6':
      return "a FIFO";
    default:
      if (regular()) return "a regular file";
      return fmt::format("a member of tar type {}", Quote(std::string(1, type)));
  }
}

TarReader::TarReader(TarHandler& handler, TarLimits limits) : handler_(handler), limits_(limits) {}

Status TarReader::Fail(Status s) {
  if (!s && error_) {
    error_ = s;
    state_ = State::kFailed;
  }
  return s;
}

Status TarReader::Write(std::string_view data) {
  const size_t given = data.size();
  Status s = Take(data);
  consumed_ += given - data.size();
  return s;
}

Status TarReader::Take(std::string_view& data) {
  while (!data.empty()) {
    switch (state_) {
      case State::kFailed:
        return error_;
      case State::kEnd:
        // What follows the end blocks (a writer's record padding) is no
        // member, and is not taken.
        return {};
      case State::kHeader: {
        size_t take = std::min(kBlock - block_.size(), data.size());
        block_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (block_.size() < kBlock) break;
        std::string block = std::move(block_);
        block_.clear();
        if (auto s = Fail(Header(block)); !s) return s;
        break;
      }
      case State::kData: {
        uint64_t left = member_.size - received_;
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, data.size()));
        if (sink_ != nullptr && take > 0) {
          if (auto s = Fail(sink_->Write(data.substr(0, take))); !s) return s;
        }
        received_ += take;
        data.remove_prefix(take);
        if (received_ == member_.size) {
          sink_ = nullptr;
          if (auto s = Fail(handler_.End(member_)); !s) return s;
          padding_ = (kBlock - member_.size % kBlock) % kBlock;
          state_ = padding_ > 0 ? State::kPadding : State::kHeader;
        }
        break;
      }
      case State::kPadding: {
        size_t take = static_cast<size_t>(std::min<uint64_t>(padding_, data.size()));
        padding_ -= take;
        data.remove_prefix(take);
        if (padding_ == 0) state_ = State::kHeader;
        break;
      }
      case State::kRecord: {
        size_t take =
            static_cast<size_t>(std::min<uint64_t>(record_size_ - record_.size(), data.size()));
        record_.append(data.substr(0, take));
        data.remove_prefix(take);
        if (record_.size() < record_size_) break;
        Status s;
        if (record_type_ == 'L' || record_type_ == 'K') {
          auto name = RecordName(record_);
          if (!name) {
            s = std::unexpected(name.error());
          } else if (record_type_ == 'L') {
            next_name_ = std::move(*name);
          } else {
            next_link_ = std::move(*name);
          }
        } else {
          s = ApplyPax(record_, record_type_ == 'g');
        }
        record_.clear();
        if (auto f = Fail(s); !f) return f;
        padding_ = (kBlock - record_size_ % kBlock) % kBlock;
        state_ = padding_ > 0 ? State::kPadding : State::kHeader;
        break;
      }
    }
  }
  return {};
}

Status TarReader::Header(std::string_view block) {
  if (AllZero(block)) {
    if (zero_block_) {
      state_ = State::kEnd;
      return {};
    }
    zero_block_ = true;
    return {};
  }
  if (zero_block_) return kestrel::Fail("tar: a header follows a single end block");
  std::string_view magic = Field(block, 257, 6);
  const bool posix = magic == std::string_view("ustar\0", 6);
  const bool gnu = magic == "ustar ";
  if (!posix && !gnu) return kestrel::Fail("tar: a header without the ustar magic");
  auto sum = Number(Field(block, 148, 8), "checksum");
  if (!sum) return std::unexpected(sum.error());
  if (!ChecksumMatches(block, *sum)) return kestrel::Fail("tar: a header with a wrong checksum");
  auto size = Number(Field(block, 124, 12), "size");
  if (!size) return std::unexpected(size.error());
  if (*size < 0) return kestrel::Fail("tar: a header with a negative size");
  auto mtime = Number(Field(block, 136, 12), "mtime");
  if (!mtime) return std::unexpected(mtime.error());
  const char type = block[156];

  if (type == 'L' || type == 'K' || type == 'x' || type == 'g') {
    if (static_cast<uint64_t>(*size) > limits_.max_record) {
      return kestrel::Failf("tar: a metadata record of {} bytes (at most {} are read)", *size,
                            limits_.max_record);
    }
    record_type_ = type;
    record_size_ = static_cast<uint64_t>(*size);
    record_.clear();
    state_ = record_size_ > 0 ? State::kRecord : State::kHeader;
    if (record_size_ == 0 && type != 'x' && type != 'g') {
      return kestrel::Fail("tar: an empty long-name record");
    }
    return {};
  }

  member_ = TarMember{};
  member_.type = type;
  if (next_name_) {
    member_.name = std::move(*next_name_);
  } else {
    std::string name(Text(Field(block, 0, 100)));
    std::string_view prefix = posix ? Text(Field(block, 345, 155)) : std::string_view();
    member_.name = prefix.empty() ? name : std::string(prefix) + "/" + name;
  }
  member_.link = next_link_ ? std::move(*next_link_) : std::string(Text(Field(block, 157, 100)));
  member_.size = next_size_ ? *next_size_ : static_cast<uint64_t>(*size);
  member_.mtime = next_mtime_ ? *next_mtime_ : std::optional<TarTime>(TarTime{*mtime, 0});
  member_.mtime_beyond = std::move(next_mtime_beyond_);
  next_name_.reset();
  next_link_.reset();
  next_size_.reset();
  next_mtime_.reset();
  next_mtime_beyond_.clear();
  if (member_.name.empty()) return kestrel::Fail("tar: a member without a name");
  return StartMember();
}

Status TarReader::StartMember() {
  received_ = 0;
  auto sink = handler_.Begin(member_);
  if (!sink) return std::unexpected(sink.error());
  sink_ = *sink;
  state_ = State::kData;
  if (member_.size == 0) {
    sink_ = nullptr;
    state_ = State::kHeader;
    return handler_.End(member_);
  }
  return {};
}

Status TarReader::ApplyPax(std::string_view text, bool global) {
  while (!text.empty()) {
    size_t blank = text.find(' ');
    if (blank == std::string_view::npos || blank == 0 || blank > 19) {
      return kestrel::Fail("tar: a damaged pax record");
    }
    auto length = Decimal(text.substr(0, blank), "record length");
    if (!length) return std::unexpected(length.error());
    if (*length <= blank + 1 || *length > text.size() || text[*length - 1] != '\n') {
      return kestrel::Fail("tar: a damaged pax record");
    }
    std::string_view record = text.substr(blank + 1, *length - blank - 2);
    text.remove_prefix(*length);
    size_t eq = record.find('=');
    if (eq == std::string_view::npos) return kestrel::Fail("tar: a damaged pax record");
    std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
    // Global records would change every later member; this reader keeps
    // each member's own header values instead.
    if (global || value.empty()) continue;
    if (key == "path") {
      auto name = RecordName(value);
      if (!name) return std::unexpected(name.error());
      next_name_ = std::move(*name);
    } else if (key == "linkpath") {
      next_link_ = std::string(value);
    } else if (key == "size") {
      auto n = Decimal(value, "size");
      if (!n) return std::unexpected(n.error());
      next_size_ = *n;
    } else if (key == "mtime") {
      auto t = PaxTime(value);
      if (!t) return std::unexpected(t.error());
      next_mtime_ = *t;
      next_mtime_beyond_.clear();
      if (!*t) next_mtime_beyond_ = std::string(value.substr(0, kMaxTimeText));
    }
  }
  return {};
}

Status TarReader::Finish() const {
  switch (state_) {
    case State::kEnd:
      return {};
    case State::kFailed:
      return error_;
    case State::kHeader:
      if (block_.empty() && zero_block_) return {};
      if (block_.empty()) return kestrel::Fail("the tar stream ended without its end blocks");
      return kestrel::Fail("the tar stream was cut inside a header");
    case State::kData:
      return kestrel::Failf("the tar stream was cut in {} after {} of {} bytes",
                            Quote(member_.name), received_, member_.size);
    case State::kPadding:
      return kestrel::Fail("the tar stream ended without its end blocks");
    case State::kRecord:
      return kestrel::Fail("the tar stream was cut inside a metadata record");
  }
  return {};
}

}  // namespace kestrel::archive
