#include "console/progress.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include "platform/files.h"
#include "platform/terminal.h"
#include "util/strings.h"

namespace kestrel::console {
namespace {

constexpr auto kRedraw = std::chrono::milliseconds(200);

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
    : label_(std::move(label)), screen_(screen), clock_(std::move(clock)), start_(clock_()) {}

Progress::~Progress() { Finish(); }

void Progress::Add(uint64_t bytes) {
  std::lock_guard lock(mu_);
  bytes_ += bytes;
  Draw(false);
}

void Progress::SetBytes(uint64_t bytes) {
  std::lock_guard lock(mu_);
  bytes_ = bytes;
  Draw(false);
}

void Progress::SetNote(std::string note) {
  std::lock_guard lock(mu_);
  note_ = std::move(note);
  Draw(true);
}

void Progress::SetCount(uint64_t count, std::string_view unit, uint64_t total) {
  std::lock_guard lock(mu_);
  counting_ = true;
  count_ = count;
  total_ = total;
  unit_ = std::string(unit);
  Draw(false);
}

void Progress::WatchFile(const std::string& path) {
  if (screen_ == nullptr || watcher_.joinable()) return;
  watcher_ = std::thread([this, path] {
    while (!stop_.load()) {
      if (auto st = platform::Stat(path); st) SetBytes(static_cast<uint64_t>(st->st_size));
      for (int i = 0; i < 5 && !stop_.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
}

void Progress::Finish() {
  stop_.store(true);
  if (watcher_.joinable()) watcher_.join();
  std::lock_guard lock(mu_);
  if (finished_) return;
  finished_ = true;
  if (drawn_ && screen_ != nullptr) (void)screen_->Write("\r\x1b[K");
}

std::string Progress::Line() {
  auto elapsed = std::chrono::duration<double>(clock_() - start_).count();
  auto secs = static_cast<uint64_t>(elapsed);
  std::string line;
  if (counting_) {
    std::string of = total_ > 0 ? "/" + FormatCount(total_) : "";
    line = fmt::format("{}: {}{} {}, {:02}:{:02}", label_, FormatCount(count_), of, unit_,
                       secs / 60, secs % 60);
  } else {
    double rate = elapsed > 0 ? static_cast<double>(bytes_) / elapsed : 0;
    line = fmt::format("{}: {} received, {}/s, {:02}:{:02}", label_, FormatBytes(bytes_),
                       FormatBytes(static_cast<uint64_t>(rate)), secs / 60, secs % 60);
  }
  if (!note_.empty()) line += ", " + note_;
  return line;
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
    // adb redraws its line with a carriage return on a terminal.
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
  uint64_t done = 0, total = 0;
  if (line.starts_with("PROGRESS:")) {
    std::string_view rest = line.substr(9);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return;
    auto a = std::from_chars(rest.data(), rest.data() + slash, done);
    auto b = std::from_chars(rest.data() + slash + 1, rest.data() + rest.size(), total);
    if (a.ec != std::errc() || b.ec != std::errc() || total == 0 || done > total) return;
    progress_.SetNote(fmt::format("generating: {}%", done * 100 / total));
    return;
  }
  if (line.starts_with("[")) {
    auto close = line.find("%]");
    if (close == std::string_view::npos) return;
    std::string_view number = TrimSpace(line.substr(1, close - 1));
    auto r = std::from_chars(number.data(), number.data() + number.size(), done);
    if (r.ec != std::errc() || r.ptr != number.data() + number.size() || done > 100) return;
    progress_.SetNote(fmt::format("generating: {}%", done));
  }
}

void Progress::Draw(bool force) {
  if (screen_ == nullptr || finished_) return;
  auto now = clock_();
  if (!force && drawn_ && now - last_draw_ < kRedraw) return;
  last_draw_ = now;
  drawn_ = true;
  (void)screen_->Write("\r\x1b[K" + Line());
}

}  // namespace kestrel::console
