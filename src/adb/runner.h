// The one road to the phone: every adb command line is built by CommandLine
// and run by a CommandRunner. The ADB client and the streaming puller share
// the runner they are given; only main builds the real one, and tests give a
// fake device instead.
//
// Completeness. adb exits 0 from `shell` and `exec-out` when the link drops,
// the phone dies or the server is killed mid-command; the output is simply
// cut. So the real runner makes every device command end with a trailer: a
// line feed, a marker that is new for each command, a blank, the device
// command's exit status and a line feed. The runner removes the trailer before
// the bytes reach the caller's sink and treats a missing one as a cut: the
// bytes that arrived stay with the caller (they are evidence), and the run
// fails with an error for which IsIncomplete() is true. A device command that
// ran to its end with a non-zero status fails with "exit status N", as a
// failing child process does.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adb/trailer.h"
#include "platform/process.h"
#include "util/error.h"
#include "util/io.h"

namespace kestrel::adb {

// The argument vector of an adb command: the executable, "-s" and the serial
// when the serial is not empty, then `args`.
std::vector<std::string> CommandLine(std::string_view exe, std::string_view serial,
                                     const std::vector<std::string>& args);

// The error of a device command whose output was cut after `received` bytes;
// `adb_status` is adb's own failure, if any, added in parentheses.
Error IncompleteError(uint64_t received, const Status& adb_status = {});
// True when `e` (or what it wraps) reports output that was cut short or a
// device that could not be reached: the command did not run to its end.
bool IsIncomplete(const Error& e);

// What the real runners watch for in every adb child they start (see
// ChildWatch below): the activity that the idle notice names, the idle time
// and the stall limit.
struct WatchSettings {
  // The module in progress; empty: none is named.
  std::string activity;
  std::chrono::milliseconds idle_after{std::chrono::seconds(60)};
  // Zero: no limit.
  std::chrono::milliseconds stall_after{std::chrono::minutes(10)};
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs `argv` (adb's path first). Standard output goes to `out` (nowhere
  // when null); standard error is discarded, or joined to the output. A
  // device command ("shell" or "exec-out" after the serial prefix) either
  // delivers all of its output and its exit status, or fails as described at
  // the top of this file. The sink's refusal is returned unchanged.
  // `cwd` is the folder the child runs in (empty: the current one), for adb
  // commands that write their output file themselves.
  virtual Status Run(const std::vector<std::string>& argv, Writer* out,
                     platform::Stderr err = platform::Stderr::kDiscard,
                     const std::string& cwd = "") = 0;

  // Run with the output collected whole; the output is kept on failure.
  platform::Captured Capture(const std::vector<std::string>& argv,
                             platform::Stderr err = platform::Stderr::kDiscard);

  // Ends what the runner keeps open between commands (a device shell
  // session); a later command opens it again. Called before the adb server
  // is stopped and before the program waits at its final prompt.
  virtual void Close() {}

  // The watch settings of the adb children this runner starts. A runner
  // that hands commands on to another passes its settings on with them; a
  // runner that starts no child keeps them without effect.
  const WatchSettings& watch() const { return watch_; }
  virtual void SetWatch(WatchSettings settings) { watch_ = std::move(settings); }
  void SetActivity(std::string name);
  void SetIdleNotice(std::chrono::milliseconds after);
  void SetStallLimit(std::chrono::milliseconds limit);

 private:
  WatchSettings watch_;
};

// The real runner: one adb child process per command.
class ProcessRunner : public CommandRunner {
 public:
  Status Run(const std::vector<std::string>& argv, Writer* out,
             platform::Stderr err = platform::Stderr::kDiscard,
             const std::string& cwd = "") override;
};

// The process-wide real runner.
CommandRunner& DefaultRunner();

// The real runner watches every adb child, with or without an output sink.
// Signs of life are bytes on its output or its standard error and, for the
// adb commands that write a file themselves (pull, backup, bugreport), the
// growth of that file.
// - When a child has shown none for the idle time (60 seconds unless set
//   otherwise), the runner says so once at INFO, naming the activity (the
//   module in progress, which the module loop sets), and that Ctrl+C
//   finishes the acquisition with what has been collected.
// - When a child has shown none for the stall limit (10 minutes unless set
//   otherwise; zero: no limit), it is stopped and the command fails like a
//   cut (IsIncomplete is true, the bytes that arrived reach the sink): "...
//   stopped after N bytes: no data for M minutes". The run goes on.
// - adb waits without end for a device that is gone ("waiting for device",
//   adb bugreport): the command is ended at once and fails as unreachable.
// - An interrupt ends the command: it fails like a cut with a text that
//   begins with "interrupted (Ctrl+C)" or "terminated (SIGTERM)".
// - adb's standard error (unless joined to the output) is collected: a
//   failure carries adb's words after its exit status ("exit status 1:
//   adb: error: ...").
// The idle time, the stall limit and the activity are the runner's
// WatchSettings.

// adb's standard error as one line of a message: lines trimmed and joined,
// control characters escaped, at most 500 characters.
std::string AdbWords(std::string_view text);

// What the real runner sends to adb for a device command: the same argument
// vector with the device command line ending in the trailer for `marker`.
// `exec-out` gets one command line of its own (adb quotes every word after
// the first of exec-out itself, so the words are quoted here the same way)
// with the device command's standard error sent to /dev/null, because
// exec-out would mix it into the data.
std::vector<std::string> WithTrailer(const std::vector<std::string>& argv,
                                     const std::string& marker);

// Pieces shared by the runners.

// Index of the command word in argv (after the executable and "-s SERIAL"),
// and that word ("" when there is none).
size_t CommandIndex(const std::vector<std::string>& argv);
std::string CommandWord(const std::vector<std::string>& argv);
// True for "shell" and "exec-out" with a command.
bool IsDeviceCommand(const std::vector<std::string>& argv);
// A marker that no earlier command used: a device's output may well hold
// the text of an earlier command line (a process list, a log).
std::string NewMarker();
// The watch of the real runner for one adb command (idle notice, stall
// limit, progress of a written file) under `settings`; `errors` collects
// adb's standard error.
platform::Watch ChildWatch(const std::vector<std::string>& argv, const std::string& cwd,
                           const WatchSettings& settings, std::string* errors);
// The error of a command that the watch or an interrupt ended, for command
// `word`; `received` is what reached the caller. Other errors unchanged.
enum class CommandKind { kAdb, kDevice };  // adb's own, or one the device runs
Error StoppedError(const Error& e, const std::string& word, CommandKind kind, uint64_t received);
// A failure with adb's words after it.
Status WithWords(Status s, const std::string& errors);

}  // namespace kestrel::adb
