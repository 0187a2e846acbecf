// One device shell kept open for the small device commands of a run.
//
// Starting an adb process and a device shell costs about 100 ms on loopback
// and more over USB, so a run that sends a few hundred short commands spends
// most of its time starting them. SessionRunner keeps one `adb shell` child
// open (no terminal, the device's sh reading its standard input) and writes
// each `shell` command to it as one framed request:
//
//   ( eval 'WORDS' ) </dev/null [2>&1]
//   s=$?;echo >&2 '<LF>MARKER';echo '<LF>MARKER '$s
//
// - WORDS are the command's words joined with blanks, exactly the line that
//   `adb shell WORDS` gives the device's sh -c: the same quoting applies
//   (device paths arrive already quoted by shellQuote), and the line is one
//   literal word of the session shell, so nothing in it can break the frame.
// - The subshell keeps `exit`, `cd` and variables from reaching the session;
//   standard input from /dev/null keeps the command from eating later
//   requests.
// - Standard output ends with the completeness trailer of the process runner
//   (a line feed, a marker new for each command, its exit status): the
//   output streams to the caller's sink as it arrives and the trailer is
//   recognised in the stream. Standard error ends with the marker on a line
//   of its own; what came before it is the command's error text, which a
//   failure carries as adb's words do, or it is joined to the output.
//
// Every guarantee of the process runner holds per command: a session that
// dies or is cut mid-command fails that command as incomplete (what arrived
// is kept) and the next command starts a new session; the idle notice and
// the stall limit apply per command, and a stalled or interrupted command
// ends the session; a sink's refusal ends the session and is returned
// unchanged.
//
// Everything else (exec-out, pull, push, backup, bugreport, the commands
// that are not device commands) goes to the fallback runner, as do all
// commands when a session cannot be had: when the device shell does not
// answer a first probe as expected (a device without the shell protocol,
// a shell that echoes), the runner stops trying and every command runs as
// its own adb process, with one DEBUG line saying so.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adb/runner.h"
#include "platform/session_process.h"

namespace kestrel::adb {

// Finds the end of one command's standard error: a line feed, the marker, a
// line feed. Keeps the first 16 KiB before it as the command's error text.
class ErrorEndScanner {
 public:
  explicit ErrorEndScanner(const std::string& marker);
  void Write(std::string_view data);
  bool done() const { return done_; }
  const std::string& text() const { return kept_; }

 private:
  std::string needle_;  // "\n" + marker + "\n"
  std::string window_;  // the last bytes, for a needle split across pieces
  std::string kept_;
  uint64_t seen_ = 0;
  bool done_ = false;
};

// The request that runs `line` in the session (see the top of this file).
std::string SessionRequest(std::string_view line, const std::string& marker, platform::Stderr err);

class SessionRunner : public CommandRunner {
 public:
  // Commands that do not go through the session go to `fallback`.
  explicit SessionRunner(CommandRunner& fallback);
  ~SessionRunner() override;

  Status Run(const std::vector<std::string>& argv, Writer* out,
             platform::Stderr err = platform::Stderr::kDiscard,
             const std::string& cwd = "") override;
  void Close() override;
  // The settings hold for the commands in the session and for those handed
  // on to the fallback runner alike.
  void SetWatch(WatchSettings settings) override;

  // How long a new session may take to answer its probe (5 seconds unless
  // set otherwise).
  void SetProbeTimeout(std::chrono::milliseconds t) { probe_timeout_ = t; }

  // What the runner did, for tests and benchmarks.
  struct Counts {
    uint64_t in_session = 0;  // commands answered in a session
    uint64_t handed_on = 0;   // commands given to the fallback runner
    uint64_t sessions = 0;    // sessions started (probe answered)
  };
  const Counts& counts() const { return counts_; }
  // True once the runner gave up on sessions for the rest of the run.
  bool gave_up() const { return gave_up_; }

 private:
  // A session for the adb prefix of argv (executable and serial), started
  // and probed when needed; null when none can be had for this command.
  platform::SessionProcess* SessionFor(const std::vector<std::string>& argv);
  Status RunInSession(const std::string& line, Writer* out, platform::Stderr err,
                      const platform::Watch& watch, std::string* errors);

  CommandRunner& fallback_;
  std::unique_ptr<platform::SessionProcess> session_;
  std::vector<std::string> prefix_;
  std::chrono::milliseconds probe_timeout_{std::chrono::seconds(5)};
  bool busy_ = false;
  bool gave_up_ = false;
  bool ended_ = false;  // the last exchange failed because the session ended
  Counts counts_;
};

}  // namespace kestrel::adb
