// Interrupts of a running acquisition (SIGINT, SIGTERM).
//
// Until InstallInterruptHandlers is called the signals keep their default
// effect: the program ends at once (the wait for a device, for example).
// Afterwards:
// - The first signal is recorded, not acted on: PendingInterrupt() names it
//   and InterruptFd() becomes readable, so a process runner waiting on a
//   child wakes up, ends the child and fails its call with "interrupted
//   (Ctrl+C)" (or "terminated (SIGTERM)").
//   The acquisition then skips its remaining work and finishes with what it
//   has collected.
// - Once the run has begun finishing (BeginFinishing), commands run again
//   despite the recorded interrupt, so the finishing steps can reach the
//   device.
// - A second signal, at any time, ends the run at once with status 128 +
//   the signal's number. After EndAtOnceOnSecondSignal it is the main
//   thread that ends it: the handler only records it (EndingAtOnce()) and
//   makes EndingFd() and InterruptFd() readable, so every wait for a child
//   wakes and ends the child, and no command starts any more (Interrupted()
//   holds again); the run then writes out what it holds in memory (its
//   record, its log, the end of an encrypted archive), which takes
//   milliseconds, and says what it leaves. Should it not get there within a
//   few seconds, or at a third signal, the program ends at once with a note
//   saying what may be missing. While an abort note is set (SetAbortNote),
//   and before EndAtOnceOnSecondSignal, the second signal ends the program
//   in the handler, never silently.
//
// A step that waits for the operator and wants Ctrl+C for itself (the
// Intrusion Logging wait) holds an InterruptTakeover for the time of its
// wait: while one is alive, SIGINT only sets the guard's flag and makes its
// descriptor readable, and does not count as an interrupt of the run.
// SIGTERM keeps its effect on the run also then.
#pragma once

#include <string>

#include "util/error.h"

namespace kestrel::platform {

void InstallInterruptHandlers();

// The number of the first signal received since the handlers were
// installed, 0 when none.
int PendingInterrupt();
// Readable once an interrupt is pending (for poll); never read from it.
int InterruptFd();
// The finishing steps have begun: a pending interrupt no longer refuses
// commands.
void BeginFinishing();
// True when an interrupt is pending and the run is not yet finishing, or a
// second signal ends the run at once: new work must not start.
bool Interrupted();

// From now on a second signal ends the run through the main thread (see
// above).
void EndAtOnceOnSecondSignal();
// True once a second signal asked to end the run at once.
bool EndingAtOnce();
// Readable once EndingAtOnce() holds (for poll); never read from it.
int EndingFd();
// The run has ended what it held after a second signal: the backstop is
// off (the process is left to exit with the run's status).
void EndedAtOnce();
// For tests: the seconds the main thread has to end the run after a second
// signal (default 5).
void SetBackstopForTest(unsigned seconds);

// "interrupt" or "terminated", for messages.
std::string SignalName(int sig);
// "SIGINT", "SIGTERM", for records.
std::string SignalTag(int sig);

// The error of a call that was stopped by an interrupt: "interrupted
// (Ctrl+C)", or "terminated (SIGTERM)" when that signal came first.
Error InterruptedError();
bool IsInterrupted(const Error& e);

class InterruptTakeover {
 public:
  InterruptTakeover();
  ~InterruptTakeover();
  InterruptTakeover(const InterruptTakeover&) = delete;
  InterruptTakeover& operator=(const InterruptTakeover&) = delete;

  // True once SIGINT arrived while this guard was alive.
  bool Caught() const;
  // Readable once SIGINT arrived while this guard was alive.
  int fd() const;
};

// What a second signal, which ends the program at once, writes to the
// console first, and a file it removes then (a partial encrypted file); an
// empty message says nothing, an empty path removes nothing. Longer texts
// are cut to 4 KiB.
void SetAbortNote(std::string_view message, std::string_view remove_path);

// From now on SIGINT and SIGTERM end the program at once with `status`
// (the collection is over; only the final prompt is left).
void ExitOnSignal(int status);

// For tests: forget a recorded interrupt and the finishing state.
void ResetInterruptsForTest();

}  // namespace kestrel::platform
