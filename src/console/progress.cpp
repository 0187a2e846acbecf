#include "console/progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "platform/files.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::console {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);
// The most characters of a detail shown; longer ones keep their end.
constexpr size_t kMaxDetail = 28;

// `detail` as it may reach the terminal: see SetDetail.
std::string ShownDetail(std::string_view detail) {
  // Quote escapes whatever is not a printable character; a text it leaves
  // alone is shown without the quotes.
  std::string shown = Quote(detail);
  if (shown.size() == detail.size() + 2) shown = std::string(detail);
  // Characters, not bytes: Quote leaves printable non-ASCII characters whole.
  size_t chars = 0;
  size_t cut = shown.size();
  for (size_t i = shown.size(); i > 0; --i) {
    if ((static_cast<unsigned char>(shown[i - 1]) & 0xC0) == 0x80) continue;
    if (++chars == kMaxDetail - 3) cut = i - 1;
    if (chars > kMaxDetail) return "..." + shown.substr(cut);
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

Progress::Progress(std::string label, Writer* screen, Clock clock)
    : label_(std::move(label)),
      screen_(screen),
      clock_(std::move(clock)),
      start_(clock_()),
      bytes_start_(start_) {}

Progress::~Progress() { Finish(); }

void Progress::Add(uint64_t bytes) {
  std::lock_guard lock(mu_);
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
  std::lock_guard lock(mu_);
  shows_ = Shows::kCount;
  count_ = count;
  total_ = total;
  unit_ = std::string(unit);
  Draw(false);
}

void Progress::SetPercent(std::string_view what, uint64_t percent) {
  std::lock_guard lock(mu_);
  bool changed = shows_ != Shows::kPercent || percent != percent_ || unit_ != what;
  shows_ = Shows::kPercent;
  percent_ = percent;
  unit_ = std::string(what);
  // The phone reports a figure every few seconds at most: each one is shown.
  Draw(changed);
}

void Progress::Sending(uint64_t total) {
  std::lock_guard lock(mu_);
  shows_ = Shows::kSending;
  total_ = total;
  Draw(true);
}

void Progress::SetDetail(std::string_view detail) {
  std::string shown = ShownDetail(detail);
  std::lock_guard lock(mu_);
  if (shown == detail_) return;
  detail_ = std::move(shown);
  Draw(false);
}

void Progress::Hide() {
  std::lock_guard lock(mu_);
  if (!drawn_ || finished_ || screen_ == nullptr) return;
  drawn_ = false;
  (void)screen_->Write("\r\x1b[K");
}

void Progress::KeepClockRunning() {
  if (screen_ == nullptr || ticker_.joinable()) return;
  ticker_ = std::thread([this] {
    for (;;) {
      for (int i = 0; i < 20; ++i) {
        if (stop_.load()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::lock_guard lock(mu_);
      if (drawn_) Draw(true);
    }
  });
}

void Progress::Finish() {
  stop_.store(true);
  if (ticker_.joinable()) ticker_.join();
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (drawn_ && screen_ != nullptr) (void)screen_->Write("\r\x1b[K");
}

std::string Progress::Line() {
  std::lock_guard lock(mu_);
  return LineLocked();
}

std::string Progress::LineLocked() {
  std::string line = FigureLocked();
  if (!detail_.empty()) line += ", " + detail_;
  return line;
}

std::string Progress::FigureLocked() {
  auto now = clock_();
  auto secs = static_cast<uint64_t>(std::chrono::duration<double>(now - start_).count());
  std::string clock = fmt::format("{:02}:{:02}", secs / 60, secs % 60);
  switch (shows_) {
    case Shows::kCount: {
      std::string of = total_ > 0 ? "/" + FormatCount(total_) : "";
      return fmt::format("{}: {}{} {}, {}", label_, FormatCount(count_), of, unit_, clock);
    }
    case Shows::kPercent:
      return fmt::format("{}: {}, {}%, {}", label_, unit_, percent_, clock);
    case Shows::kSending:
      return fmt::format("{}: sending {}, {}", label_, FormatBytes(total_), clock);
    case Shows::kBytes:
      break;
  }
  // A rate over less than a second of transfer says nothing yet.
  double elapsed = std::chrono::duration<double>(now - bytes_start_).count();
  if (elapsed < 1) return fmt::format("{}: {} received, {}", label_, FormatBytes(bytes_), clock);
  double rate = static_cast<double>(bytes_) / elapsed;
  return fmt::format("{}: {} received, {}/s, {}", label_, FormatBytes(bytes_),
                     FormatBytes(static_cast<uint64_t>(rate)), clock);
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
  if (screen_ == nullptr || finished_) return;
  auto now = clock_();
  if (!force && drawn_ && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  drawn_ = true;
  (void)screen_->Write("\r\x1b[K" + LineLocked());
}

}  // namespace kestrel::console
