// Child processes. A child always starts from an argument vector (never a
// workstation shell), with standard input from /dev/null (or the few bytes
// that Watch::input gives). Its standard output
// is captured, streamed into a sink, or discarded; its standard error is
// joined to the output, read by the runner when a Watch needs it (collected,
// or looked at for a wait that will not end), or else discarded.
//
// Reading stops once the child has exited and its pipe is drained, so a
// grandchild that inherited the pipe (the adb server that `adb devices` may
// start) never holds the caller up. A sink that refuses data makes the runner
// kill the child, so a child never blocks on a full pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/io.h"

namespace kestrel::platform {

enum class Stderr { kDiscard, kJoin };

// Runs argv (argv[0] is the executable's path; a name without '/' is looked
// up in PATH) in folder `cwd` (empty: the current one). Standard output goes
// to `out`, or nowhere when it is null.
// Errors: the start failure ("fork/exec PATH: no such file or directory"),
// "exit status N", "signal: NAME" ("interrupted (Ctrl+C)" and "terminated
// (SIGTERM)" for those two), or the sink's refusal (its error, unchanged).
Status Run(const std::vector<std::string>& argv, Writer* out, Stderr err = Stderr::kDiscard,
           const std::string& cwd = "");

// Watching a child while it runs. Signs of life are bytes on its standard
// output or standard error, and changes of `progress`.
// - An interrupt (platform/signals.h) that is pending when Run is called, or
//   that arrives while the child runs, ends the child; Run then fails with
//   InterruptedError(). Output that arrived before stays with the sink.
// - When `idle_after` is positive and the child has shown no sign of life
//   for that long, `on_idle` is called, once.
// - When `stall_after` is positive and the child has shown no sign of life
//   for that long, it is killed and Run fails with an error for which
//   IsStalled() is true: "stopped after N bytes: no data for M minutes" (N
//   counts the output and the last value of `progress`).
// - `progress`, when set, is read about once a second: a measure of work
//   that does not pass through the pipes (the size of a file the child
//   writes).
// - The child's standard error, unless joined to the output, is collected
//   into `errors` (its first 16 KiB) when that is set.
// - When `give_up_on` is not empty and appears on the child's standard
//   error, the child is killed and Run fails with an error for which
//   IsGaveUp() is true, whose text is that line of standard error (adb says
//   "waiting for device" and waits without end for a device that is gone).
// - `input`, when not empty, is the child's whole standard input (at most
//   PIPE_BUF bytes, written before the child starts, so it never waits on
//   the child): for a secret that must not stand on its command line, which
//   other users of the workstation can read.
struct Watch {
  std::chrono::milliseconds idle_after{0};
  std::function<void()> on_idle;
  std::chrono::milliseconds stall_after{0};
  std::function<uint64_t()> progress;
  std::string* errors = nullptr;
  std::string give_up_on;
  std::string input;
};
bool IsStalled(const Error& e);
bool IsGaveUp(const Error& e);
// The error of a child stopped by the stall limit after `bytes` of output:
// "stopped after N bytes: no data for M minutes" (IsStalled is true).
Error StalledError(uint64_t bytes, std::chrono::milliseconds limit);
// A child's wait status as Run reports it: success for exit status 0,
// otherwise "exit status N", "signal: NAME", "interrupted (Ctrl+C)", ...
Status ExitStatusOf(int wstatus);

// "10 minutes", "1 minute", "90 seconds", "1.5 seconds".
std::string DescribeDuration(std::chrono::milliseconds d);
Status Run(const std::vector<std::string>& argv, Writer* out, Stderr err, const std::string& cwd,
           const Watch& watch);

// Runs argv and returns the output collected whole, with the error (if any)
// of the run; the output is kept also on failure.
struct Captured {
  std::string output;
  Status status;
};
Captured RunCapture(const std::vector<std::string>& argv, Stderr err = Stderr::kDiscard);

// Looks `name` up in the folders of PATH; empty when no executable is found.
std::string LookPath(const std::string& name);

}  // namespace kestrel::platform

namespace kestrel::platform {

// A child that needs what Run does not give: its standard input, an
// environment of its own, its standard error apart from its output.
struct ChildIo {
  // Written to the child's standard input, which then ends.
  std::string input;
  // The child reads this program's own standard input instead (a
  // passphrase typed on the terminal).
  bool own_input = false;
  // "NAME=value" entries that replace or add to the environment.
  std::vector<std::string> env;
};
struct ChildAnswer {
  std::string out;
  std::string err;
  Status status;  // as Run reports it
};
// Runs argv (a name without '/' is looked up in PATH) until it exits.
ChildAnswer RunWith(const std::vector<std::string>& argv, const ChildIo& io);

// Asks process `pid` to end (SIGTERM).
void Terminate(int pid);

}  // namespace kestrel::platform
