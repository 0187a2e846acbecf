// A single status line for long steps: bytes received, rate and elapsed time
// for a transfer (a backup, a bug report, a large APK); a count for a step
// that produces many small things ("Listing files: 120,000 files, 00:12",
// "APK files: 12/143 packages, 00:40"); the progress that the phone reports
// of its own work ("Bug report: generating on the phone, 25%, 01:10"); or the
// size of an upload whose progress nobody reports ("Collector: sending
// 842.3 KiB, 00:03"). Redrawn in place at most a few times a second. It goes
// to the terminal only: nothing is shown when standard output is not a
// terminal, and nothing of it reaches the log.
//
// The terminal has one status line. A line made while another one is shown
// becomes part of it (the count of APK files copied, then the bytes of the
// stream that carries them: "APK files: 3/20 copied, 1.2 MiB, 1.1 MiB/s,
// 00:04, org.example.notes"), and leaves it when it finishes; the line's
// own detail comes before its part's. Every line is cut to fit 79 columns:
// a line that wrapped could not be redrawn in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "util/io.h"

namespace kestrel::console {

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Waits until the next redraw of a running clock (KeepClockRunning) is
  // due: true then, false once `stop` is requested.
  using Beat = std::function<bool(std::stop_token stop)>;

  // Draws on standard output when it is a terminal; otherwise does nothing.
  explicit Progress(std::string label);
  // Draws into `screen` (null: nowhere) with the given clock and, for a
  // running clock, the given beat (for tests; empty: every second).
  Progress(std::string label, Writer* screen, Clock clock, Beat beat = {});
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Adds received bytes. After a percentage the line turns to bytes, with
  // the rate counted from this first byte.
  void Add(uint64_t bytes);
  // Shows a count instead of bytes: "<count> <unit>", or "<count>/<total>
  // <unit>" when a total is known. A count that reaches its total is drawn
  // at once, so that the last figure shown is the whole.
  void SetCount(uint64_t count, std::string_view unit, uint64_t total = 0);
  // Shows the device's own progress: "<what>, <percent>%". Every change of
  // the figure is drawn.
  void SetPercent(std::string_view what, uint64_t percent);
  // Shows "sending <total>" for an upload that reports nothing while it
  // runs.
  void Sending(uint64_t total);
  // Shows `detail` after the clock (the file being copied; empty: nothing).
  // It may come from the phone: shown as it is when it is plain printable
  // text, otherwise quoted with escapes, so that nothing in it acts on the
  // terminal; cut to its last characters when long, so that the line stays
  // one line.
  void SetDetail(std::string_view detail);
  // Redraws a line already shown every second until Finish, so that its
  // clock moves while nothing else happens (an upload, a silent phase of the
  // phone's work).
  void KeepClockRunning();
  // Removes the line for now, before a log line is printed; the next figure
  // draws it again. (A line that is part of another hides that one.)
  void Hide();
  // Removes the line; a line that is part of another leaves it.
  void Finish();

  // The line as it would be drawn now, without control sequences: with the
  // part of a line that was made while this one is shown.
  std::string Line();

 private:
  enum class Shows { kBytes, kCount, kPercent, kSending };

  void Draw(bool force);
  void HideLocked();
  std::string LineLocked();
  // The figure without the label, the clock and the detail ("3/20 copied",
  // "1.2 MiB received, 1.1 MiB/s"; as the part of another line "1.2 MiB,
  // 1.1 MiB/s").
  std::string BodyLocked(bool part);
  std::string ClockLocked();

  friend void HideProgress();

  std::string label_;
  Writer* screen_;
  Clock clock_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point bytes_start_;
  std::chrono::steady_clock::time_point last_draw_{};
  // The line this one is part of, and the line that is part of this one;
  // both guarded, with every line's state, by one lock of the process.
  Progress* parent_ = nullptr;
  Progress* child_ = nullptr;
  // The part has a figure to show (it has asked to be drawn once).
  bool has_figure_ = false;
  Shows shows_ = Shows::kBytes;
  uint64_t bytes_ = 0;
  uint64_t count_ = 0;
  uint64_t total_ = 0;
  std::string unit_;
  std::string detail_;
  uint64_t percent_ = 0;
  bool drawn_ = false;
  bool finished_ = false;
  Beat beat_;
  std::jthread ticker_;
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

// Reads the progress that the phone reports while it generates a bug report,
// the lines "BEGIN:<path>" (0%) and "PROGRESS:<done>/<total>" of
// bugreportz -p, and shows it on `progress` ("generating on the phone, 25%").
// Every byte is passed on to `out` (null: dropped); other lines change
// nothing.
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

// Removes the status line shown now, if any, for now: the logger calls it
// before it prints a line. The next figure draws it again.
void HideProgress();

// "512 B", "3.4 MiB", ...
std::string FormatBytes(uint64_t bytes);
// "120,000"
std::string FormatCount(uint64_t n);

}  // namespace kestrel::console
