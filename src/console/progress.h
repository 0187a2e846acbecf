// A single status line for long steps: bytes received, rate and elapsed time
// for a transfer (a backup, a bug report, a large APK), or a count for a step
// that produces many small things ("Listing files: 120,000 files, 00:12",
// "APK files: 12/143 packages, 00:40"), redrawn in place at most a few times
// a second. It goes to the terminal only: nothing is shown when standard
// output is not a terminal, and nothing of it reaches the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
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
  // Shows a count instead of bytes: "<count> <unit>", or "<count>/<total>
  // <unit>" when a total is known.
  void SetCount(uint64_t count, std::string_view unit, uint64_t total = 0);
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
  bool counting_ = false;
  uint64_t count_ = 0;
  uint64_t total_ = 0;
  std::string unit_;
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

// Reads the progress a device reports of its own from the text of a command
// and shows it as the note of `progress` ("generating: 25%"): the lines
// "PROGRESS:<done>/<total>" of bugreportz -p and the "[ 25%] ..." lines that
// adb prints. Every byte is passed on to `out` (null: dropped).
class DeviceProgressWriter : public Writer {
 public:
  DeviceProgressWriter(Writer* out, Progress& progress) : out_(out), progress_(progress) {}
  Status Write(std::string_view data) override;

 private:
  void Line(std::string_view line);

  Writer* out_;
  Progress& progress_;
  std::string line_;
};

// "512 B", "3.4 MiB", ...
std::string FormatBytes(uint64_t bytes);
// "120,000"
std::string FormatCount(uint64_t n);

}  // namespace kestrel::console
