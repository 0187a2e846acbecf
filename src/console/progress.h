// A single status line for long transfers (a backup, a bug report, a large
// APK): bytes received, rate and elapsed time, redrawn in place at most a few
// times a second. It goes to the terminal only: nothing is shown when
// standard output is not a terminal, and nothing of it reaches the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "util/io.h"

namespace kestrel::console {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Draws on standard output when it is a terminal; otherwise does nothing.
  explicit Progress(std::string label);
  // Draws into `screen` (null: nowhere) with the given clock (for tests).
  Progress(std::string label, Writer* screen, Clock clock);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Adds received bytes.
  void Add(uint64_t bytes);
  // Sets the byte count (for a file that another process writes).
  void SetBytes(uint64_t bytes);
  // A figure the device reports of its own (for example its progress in
  // percent), shown after the byte count.
  void SetNote(std::string note);
  // Polls the size of `path` until Finish (a file that a child process writes).
  void WatchFile(const std::string& path);
  // Removes the line.
  void Finish();

  // The line as it would be drawn now, without control sequences.
  std::string Line();

 private:
  void Draw(bool force);

  std::string label_;
  Writer* screen_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  std::mutex mu_;
  uint64_t bytes_ = 0;
  std::string note_;
  bool drawn_ = false;
  bool finished_ = false;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

// Passes bytes on to `out` and counts them into `progress`.
class ProgressWriter : public Writer {
 public:
  ProgressWriter(Writer* out, Progress& progress) : out_(out), progress_(progress) {}
  Status Write(std::string_view data) override {
    auto s = out_ != nullptr ? out_->Write(data) : Status();
    if (s) progress_.Add(data.size());
    return s;
  }

 private:
  Writer* out_;
  Progress& progress_;
};

// "512 B", "3.4 MiB", ...
std::string FormatBytes(uint64_t bytes);

}  // namespace kestrel::console
