// Child processes. A child always starts from an argument vector (never a
// workstation shell), with standard input from /dev/null. Its standard output
// is captured, streamed into a sink, or discarded; its standard error is
// discarded unless it is joined to the output.
//
// Reading stops once the child has exited and its pipe is drained, so a
// grandchild that inherited the pipe (the adb server that `adb devices` may
// start) never holds the caller up. A sink that refuses data makes the runner
// kill the child, so a child never blocks on a full pipe.
#pragma once

#include <chrono>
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
// "exit status N", "signal: NAME", or the sink's refusal (its error,
// unchanged).
Status Run(const std::vector<std::string>& argv, Writer* out, Stderr err = Stderr::kDiscard,
           const std::string& cwd = "");

// Watching a child while it runs.
// - An interrupt (platform/signals.h) that is pending when Run is called, or
//   that arrives while the child runs, ends the child; Run then fails with
//   InterruptedError(). Output that arrived before stays with the sink.
// - When `idle_after` is positive and the child, whose output goes to a
//   sink, has sent nothing for that long, `on_idle` is called, once.
struct Watch {
  std::chrono::milliseconds idle_after{0};
  std::function<void()> on_idle;
};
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
