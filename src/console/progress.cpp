#include "console/progress.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/terminal.h"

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
  double rate = elapsed > 0 ? static_cast<double>(bytes_) / elapsed : 0;
  auto secs = static_cast<uint64_t>(elapsed);
  std::string line = fmt::format("{}: {} received, {}/s, {:02}:{:02}", label_, FormatBytes(bytes_),
                                 FormatBytes(static_cast<uint64_t>(rate)), secs / 60, secs % 60);
  if (!note_.empty()) line += ", " + note_;
  return line;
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
