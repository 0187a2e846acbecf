#include "adb/trailer.h"

#include <algorithm>

#include "adb/runner.h"

namespace kestrel::adb {
namespace {

// The longest exit status: three digits.
constexpr size_t kStatusDigits = 3;

// What the bytes at the start of a text that begins with the trailer's
// head (line feed, marker, blank) come to.
struct Judged {
  enum Kind { kData, kPerhaps, kTrailer } kind = kData;
  int status = 0;
  size_t size = 0;  // of the trailer
};

Judged Judge(std::string_view s, size_t head) {
  size_t p = head;
  size_t digits = 0;
  int status = 0;
  while (p < s.size() && digits <= kStatusDigits && s[p] >= '0' && s[p] <= '9') {
    status = status * 10 + (s[p] - '0');
    ++digits;
    ++p;
  }
  // Perhaps a trailer whose end has not arrived yet.
  if (digits <= kStatusDigits && p == s.size()) return {Judged::kPerhaps};
  if (digits >= 1 && digits <= kStatusDigits && s[p] == '\n') {
    return {Judged::kTrailer, status, p + 1};
  }
  return {};
}

}  // namespace

TrailerScanner::TrailerScanner(Writer* out, std::string marker, TrailerAt at)
    : out_(out), needle_("\n" + std::move(marker) + " "), at_(at) {}

Status TrailerScanner::Forward(std::string_view data) {
  if (data.empty() || out_ == nullptr) return {};
  return out_->Write(data);
}

Status TrailerScanner::Write(std::string_view data) {
  if (done_) {
    after_.append(data);
    return {};
  }
  received_ += data.size();
  // A trailer that must end the stream begins within its last bytes: the
  // bulk before them goes on without being searched or copied.
  const size_t longest = needle_.size() + kStatusDigits + 1;
  const size_t total = held_.size() + data.size();
  const size_t from = at_ == TrailerAt::kStreamEnd && total > longest ? total - longest : 0;
  if (from >= held_.size()) {
    std::string held = std::move(held_);
    held_.clear();
    if (auto s = Forward(held); !s) return s;
    return Scan(data, from - held.size());
  }
  std::string buf;
  buf.reserve(total);
  buf.append(held_).append(data);
  held_.clear();
  return Scan(buf, from);
}

Status TrailerScanner::Scan(std::string_view buf, size_t from) {
  for (;;) {
    size_t at = buf.find(needle_, from);
    if (at == std::string_view::npos) {
      // The last bytes may begin the trailer: held until more arrives.
      size_t cut = buf.size() - std::min(buf.size(), needle_.size() - 1);
      held_.assign(buf.substr(cut));
      return Forward(buf.substr(0, cut));
    }
    Judged j = Judge(buf.substr(at), needle_.size());
    const bool whole = j.kind == Judged::kTrailer;
    if (j.kind == Judged::kPerhaps ||
        (whole && at_ == TrailerAt::kStreamEnd && at + j.size == buf.size())) {
      // The trailer's beginning, or a trailer that ends the stream unless
      // more follows.
      held_.assign(buf.substr(at));
      return Forward(buf.substr(0, at));
    }
    if (whole && at_ == TrailerAt::kFirst) {
      done_ = true;
      status_ = j.status;
      after_.assign(buf.substr(at + j.size));
      received_ -= buf.size() - at;
      return Forward(buf.substr(0, at));
    }
    from = at + 1;  // the marker's text, but no trailer here: data
  }
}

Result<int> TrailerScanner::Finish(const Status& adb_status) {
  if (!done_ && at_ == TrailerAt::kStreamEnd && held_.starts_with(needle_)) {
    Judged j = Judge(held_, needle_.size());
    if (j.kind == Judged::kTrailer && j.size == held_.size()) {
      done_ = true;
      status_ = j.status;
      received_ -= held_.size();
      held_.clear();
    }
  }
  if (done_) return status_;
  return std::unexpected(Cut(adb_status));
}

Status TrailerScanner::Flush() {
  Status s = Forward(held_);
  held_.clear();
  return s;
}

Error TrailerScanner::Cut(const Status& adb_status) {
  if (auto s = Flush(); !s) return s.error();
  return IncompleteError(received_, adb_status);
}

}  // namespace kestrel::adb
