// A child process that lives across many requests: the caller writes a
// request to its standard input and reads the answer from its standard
// output and standard error, again and again, while the child runs.
//
// The child starts from an argument vector (never a workstation shell), in a
// process group of its own, so the terminal's Ctrl+C reaches this program
// only (which then decides what to stop), and it is killed when this program
// ends, however it ends. Its standard input is a socket: writing to a child
// that has gone fails with an error instead of a SIGPIPE.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/error.h"

namespace kestrel::platform {

class SessionProcess {
 public:
  // Starts argv (argv[0] as for Run: a name without '/' is looked up in
  // PATH). Errors as for Run's start failures.
  static Result<std::unique_ptr<SessionProcess>> Start(const std::vector<std::string>& argv);
  ~SessionProcess();
  SessionProcess(const SessionProcess&) = delete;
  SessionProcess& operator=(const SessionProcess&) = delete;

  // One request and its answer.
  struct Exchange {
    // Written to the child's standard input while the answer is read, so a
    // long request never blocks on a child that is busy writing.
    std::string_view input;
    // Each piece of standard output as it arrives; a refusal ends the
    // exchange with that error, unchanged.
    std::function<Status(std::string_view)> out;
    // Each piece of standard error as it arrives.
    std::function<void(std::string_view)> err;
    // Asked after each piece: true once the answer is whole.
    std::function<bool()> done;
    // Asked after each piece while the answer is not whole: more bytes for
    // the child's standard input (empty: none).
    std::function<std::string()> more;
  };

  // Writes the request and reads until `done` says the answer is whole.
  // The watch applies as in Run, with its clock starting now and counting
  // only this exchange's bytes (`errors` and `give_up_on` are not used; the
  // caller sees standard error through `err`). Errors:
  // - an interrupt: InterruptedError(); the child is killed;
  // - no sign of life for the stall limit: an error for which IsStalled()
  //   is true ("stopped after N bytes: no data for M minutes"); killed;
  // - the sink's refusal, unchanged; killed;
  // - the child ended (or closed its output) before the answer was whole:
  //   an error for which IsEnded() is true, whose text is the child's exit
  //   status as Run gives it ("exit status 1", or "exit status 0").
  // After any error the child is gone; only a new one can answer.
  Status Talk(const Exchange& x, const Watch& watch);

  // After an exchange failed because the child ended: its exit status as
  // Run reports it (success for exit status 0).
  Status ExitStatus() const;

  // True while the child runs, has not closed its output and has sent
  // nothing that no exchange asked for.
  bool Alive();
  pid_t pid() const { return pid_; }

  // Closes the child's standard input (its signal to end), waits up to
  // `grace` for it to exit, then kills it. Safe to call more than once.
  void Close(std::chrono::milliseconds grace);

 private:
  SessionProcess() = default;
  void Kill();
  Status Ended();

  pid_t pid_ = -1;
  int in_ = -1;     // our end of the child's standard input (a socket)
  int out_ = -1;    // the child's standard output
  int err_ = -1;    // the child's standard error
  int pidfd_ = -1;  // readable once the child has exited
  bool exited_ = false;
  bool reaped_ = false;
  int wstatus_ = 0;
};

// True for the error of an exchange whose child ended before its answer.
bool IsEnded(const Error& e);

}  // namespace kestrel::platform
