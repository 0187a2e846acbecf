// The silence of a watched child (Watch, process.h): how long it has shown
// no sign of life, and what follows from that. Run's loop and a session's
// exchange each keep one, so the idle notice is told once and the stall
// limit falls due the same way in both.
#pragma once

#include <chrono>

#include "platform/process.h"

namespace kestrel::platform {

class SilenceClock {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts from `now`. `watch` must outlive the clock.
  SilenceClock(const Watch& watch, Clock::time_point now);

  // True when the watch asks for the idle notice or a stall limit; a loop
  // that waits for nothing else then waits without end.
  bool watching() const { return watching_; }
  // A sign of life at `now`: the silence starts again.
  void Heard(Clock::time_point now) { last_ = now; }
  // When the notice or the limit falls due next (max: never).
  Clock::time_point Due() const;
  // After a quiet wait: calls on_idle once the idle time has passed (once
  // only); true once the stall limit has passed.
  bool Check(Clock::time_point now);

 private:
  const Watch& watch_;
  bool watching_;
  bool idle_told_;
  Clock::time_point last_;
};

// The timeout for poll that wakes just after `due` as seen at `now`, at most
// one minute.
int PollTimeout(SilenceClock::Clock::time_point due, SilenceClock::Clock::time_point now);

}  // namespace kestrel::platform
