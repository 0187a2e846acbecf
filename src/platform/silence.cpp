#include "platform/silence.h"

#include <algorithm>
#include <cstdint>

namespace kestrel::platform {

SilenceClock::SilenceClock(const Watch& watch, Clock::time_point now)
    : watch_(watch),
      watching_(watch.stall_after.count() > 0 || (watch.idle_after.count() > 0 && watch.on_idle)),
      idle_told_(watch.idle_after.count() <= 0 || !watch.on_idle),
      last_(now) {}

SilenceClock::Clock::time_point SilenceClock::Due() const {
  auto due = Clock::time_point::max();
  if (!idle_told_) due = std::min(due, last_ + watch_.idle_after);
  if (watch_.stall_after.count() > 0) due = std::min(due, last_ + watch_.stall_after);
  return due;
}

bool SilenceClock::Check(Clock::time_point now) {
  if (!idle_told_ && now - last_ >= watch_.idle_after) {
    idle_told_ = true;
    watch_.on_idle();
  }
  return watch_.stall_after.count() > 0 && now - last_ >= watch_.stall_after;
}

int PollTimeout(SilenceClock::Clock::time_point due, SilenceClock::Clock::time_point now) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, 60000));
}

}  // namespace kestrel::platform
