#include "console/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>

#include "platform/files.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::console {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);
// The most characters of a detail shown; longer ones keep their end.
constexpr size_t kMaxDetail = 28;
// The widest line drawn: one column short of a common terminal's width, so
// that a line never wraps (a wrapped line cannot be redrawn in place).
constexpr size_t kWidth = 79;
// A detail cut to fewer characters than this says nothing: it is left out.
constexpr size_t kLeastDetail = 12;

// The beat of a running clock: a second, or less when the stop comes first.
bool EverySecond(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any wake;
  std::unique_lock lock(mu);
  wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
  return !stop.stop_requested();
}

// Characters, not bytes: Quote leaves printable non-ASCII characters whole.
size_t Characters(std::string_view text) {
  size_t chars = 0;
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return chars;
}

// `detail` as it may reach the terminal: see SetDetail.
std::string ShownDetail(std::string_view detail) {
  // Quote escapes whatever is not a printable character; a text it leaves
  // alone is shown without the quotes.
  std::string shown = Quote(detail);
  if (shown.size() == detail.size() + 2) shown = std::string(detail);
  return shown;
}

// `shown` in at most `most` characters: its end after "...", when longer.
std::string CutDetail(const std::string& shown, size_t most) {
  if (Characters(shown) <= most) return shown;
  size_t chars = 0;
  for (size_t i = shown.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(shown[i - 1]) & 0xC0) == 0x80) continue;
    if (++chars == most - 3) return "..." + shown.substr(i - 1);
  }
  return shown;
}

class TerminalWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    // A status line is not worth failing for.
    (void)platform::WriteAll(platform::kStdout, data, "standard output");
    return {};
  }
};

TerminalWriter* Terminal() {
  static TerminalWriter terminal;
  return platform::IsTerminal(STDOUT_FILENO) ? &terminal : nullptr;
}

// One lock for every line: the lines share the one status line of the
// terminal, and a line draws the part of another.
std::mutex& Lock() {
  static std::mutex mu;
  return mu;
}

// The line that has the terminal's status line now (guarded by Lock()).
Progress* shown_line = nullptr;

}  // namespace

std::string FormatBytes(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Progress::Progress(std::string label)
    : Progress(std::move(label), Terminal(), [] { return std::chrono::steady_clock::now(); }) {}

Progress::Progress(std::string label, Writer* screen, Clock clock, Beat beat)
    : label_(std::move(label)),
      screen_(screen),
      clock_(std::move(clock)),
      start_(clock_()),
      bytes_start_(start_),
      beat_(beat ? std::move(beat) : Beat(EverySecond)) {
  std::lock_guard lock(Lock());
  if (shown_line == nullptr) {
    shown_line = this;
    return;
  }
  // The line shown now takes this one as its part (the newest part, when it
  // has one already).
  parent_ = shown_line;
  parent_->child_ = this;
}

Progress::~Progress() { Finish(); }

void Progress::Add(uint64_t bytes) {
  std::lock_guard lock(Lock());
  bool turned = shows_ != Shows::kBytes;
  if (turned) {
    shows_ = Shows::kBytes;
    bytes_start_ = clock_();
  }
  bytes_ += bytes;
  // The line that turns from the phone's figure to the copy is drawn at once.
  Draw(turned);
}

void Progress::SetCount(uint64_t count, std::string_view unit, uint64_t total) {
  std::lock_guard lock(Lock());
  shows_ = Shows::kCount;
  count_ = count;
  total_ = total;
  unit_ = std::string(unit);
  Draw(total > 0 && count == total);
}

void Progress::SetPercent(std::string_view what, uint64_t percent) {
  std::lock_guard lock(Lock());
  bool changed = shows_ != Shows::kPercent || percent != percent_ || unit_ != what;
  shows_ = Shows::kPercent;
  percent_ = percent;
  unit_ = std::string(what);
  // The phone reports a figure every few seconds at most: each one is shown.
  Draw(changed);
}

void Progress::Sending(uint64_t total) {
  std::lock_guard lock(Lock());
  shows_ = Shows::kSending;
  total_ = total;
  Draw(true);
}

void Progress::SetDetail(std::string_view detail) {
  std::string shown = ShownDetail(detail);
  std::lock_guard lock(Lock());
  if (shown == detail_) return;
  detail_ = std::move(shown);
  Draw(false);
}

void Progress::Hide() {
  std::lock_guard lock(Lock());
  HideLocked();
}

void Progress::HideLocked() {
  if (parent_ != nullptr) {
    parent_->HideLocked();
    return;
  }
  if (!drawn_ || finished_ || screen_ == nullptr) return;
  drawn_ = false;
  (void)screen_->Write("\r\x1b[K");
}

void HideProgress() {
  std::lock_guard lock(Lock());
  if (shown_line != nullptr) shown_line->HideLocked();
}

void Progress::KeepClockRunning() {
  if (ticker_.joinable()) return;
  {
    std::lock_guard lock(Lock());
    // A finished line stays removed; a line drawn nowhere has no clock to
    // keep running.
    if (finished_) return;
    const Progress* drawing = parent_ != nullptr ? parent_ : this;
    if (drawing->screen_ == nullptr) return;
  }
  ticker_ = std::jthread([this](std::stop_token stop) {
    while (beat_(stop)) {
      std::lock_guard lock(Lock());
      const Progress* drawing = parent_ != nullptr ? parent_ : this;
      if (drawing->drawn_) Draw(true);
    }
  });
}

void Progress::Finish() {
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(Lock());
  if (finished_) return;
  finished_ = true;
  if (parent_ != nullptr) {
    // The part leaves the line it was part of, which is drawn without it.
    Progress* parent = parent_;
    if (parent->child_ == this) parent->child_ = nullptr;
    parent_ = nullptr;
    if (parent->drawn_) parent->Draw(true);
    return;
  }
  if (child_ != nullptr) {
    // A part that outlives its line is a line of its own from now.
    child_->parent_ = nullptr;
    if (shown_line == this) shown_line = child_;
    child_ = nullptr;
  } else if (shown_line == this) {
    shown_line = nullptr;
  }
  if (drawn_ && screen_ != nullptr) (void)screen_->Write("\r\x1b[K");
}

std::string Progress::Line() {
  std::lock_guard lock(Lock());
  return LineLocked();
}

std::string Progress::LineLocked() {
  std::string line = label_ + ": " + BodyLocked(false);
  // The line's own detail says more than its part's (the package whose APK
  // the stream carries, not the file's name on the phone).
  const std::string* detail = &detail_;
  if (child_ != nullptr && child_->has_figure_) {
    line += ", " + child_->BodyLocked(true);
    if (detail_.empty()) detail = &child_->detail_;
  }
  line += ", " + ClockLocked();
  if (!detail->empty()) {
    size_t used = Characters(line) + 2;
    size_t room = used < kWidth ? std::min(kWidth - used, kMaxDetail) : 0;
    if (room >= kLeastDetail) line += ", " + CutDetail(*detail, room);
  }
  return line;
}

std::string Progress::ClockLocked() {
  auto secs = static_cast<uint64_t>(std::chrono::duration<double>(clock_() - start_).count());
  return fmt::format("{:02}:{:02}", secs / 60, secs % 60);
}

std::string Progress::BodyLocked(bool part) {
  switch (shows_) {
    case Shows::kCount: {
      std::string of = total_ > 0 ? "/" + FormatCount(total_) : "";
      return fmt::format("{}{} {}", FormatCount(count_), of, unit_);
    }
    case Shows::kPercent:
      return fmt::format("{}, {}%", unit_, percent_);
    case Shows::kSending:
      return fmt::format("sending {}", FormatBytes(total_));
    case Shows::kBytes:
      break;
  }
  // A rate over less than a second of transfer says nothing yet.
  // As part of another line the bytes go without the word, for room.
  std::string bytes = FormatBytes(bytes_) + (part ? "" : " received");
  double elapsed = std::chrono::duration<double>(clock_() - bytes_start_).count();
  if (elapsed < 1) return bytes;
  double rate = static_cast<double>(bytes_) / elapsed;
  return fmt::format("{}, {}/s", bytes, FormatBytes(static_cast<uint64_t>(rate)));
}

std::string FormatCount(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Status DeviceProgressWriter::Write(std::string_view data) {
  auto s = out_ != nullptr ? out_->Write(data) : Status();
  for (char c : data) {
    if (c == '\n' || c == '\r') {
      Line(line_);
      line_.clear();
    } else if (line_.size() < 256) {
      line_.push_back(c);
    }
  }
  return s;
}

void DeviceProgressWriter::Line(std::string_view line) {
  line = TrimSpace(line);
  if (line.starts_with("BEGIN:")) {
    // The phone has started: the line is shown from here on.
    progress_.SetPercent("generating on the phone", 0);
    return;
  }
  if (!line.starts_with("PROGRESS:")) return;
  std::string_view rest = line.substr(9);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return;
  uint64_t done = 0, total = 0;
  auto a = std::from_chars(rest.data(), rest.data() + slash, done);
  auto b = std::from_chars(rest.data() + slash + 1, rest.data() + rest.size(), total);
  if (a.ec != std::errc() || a.ptr != rest.data() + slash || b.ec != std::errc() ||
      b.ptr != rest.data() + rest.size() || total == 0 || done > total) {
    return;
  }
  // done <= total, so done * 100 overflows only for absurd figures; divide
  // first then.
  uint64_t percent = done <= UINT64_MAX / 100 ? done * 100 / total : done / (total / 100);
  progress_.SetPercent("generating on the phone", percent);
}

void Progress::Draw(bool force) {
  if (finished_) return;
  if (parent_ != nullptr) {
    // A part is drawn as part of its line.
    has_figure_ = true;
    parent_->Draw(force);
    return;
  }
  if (screen_ == nullptr) return;
  auto now = clock_();
  if (!force && drawn_ && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  drawn_ = true;
  (void)screen_->Write("\r\x1b[K" + LineLocked());
}

}  // namespace kestrel::console
