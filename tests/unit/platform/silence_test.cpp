// The silence of a watched child, on a clock the test moves.
#include "platform/silence.h"

#include <gtest/gtest.h>

namespace kestrel::platform {
namespace {

using namespace std::chrono_literals;
using Clock = SilenceClock::Clock;

TEST(SilenceClock, TellsOfIdleOnceAndStallsAtTheLimit) {
  Watch watch;
  watch.idle_after = 1s;
  watch.stall_after = 3s;
  int notices = 0;
  watch.on_idle = [&] { ++notices; };
  const Clock::time_point t0{};
  SilenceClock silence(watch, t0);
  ASSERT_TRUE(silence.watching());
  EXPECT_EQ(silence.Due(), t0 + 1s);
  EXPECT_FALSE(silence.Check(t0 + 999ms));
  EXPECT_EQ(notices, 0);
  // A sign of life starts the silence again.
  silence.Heard(t0 + 500ms);
  EXPECT_FALSE(silence.Check(t0 + 1499ms));
  EXPECT_EQ(notices, 0);
  EXPECT_FALSE(silence.Check(t0 + 1500ms));
  EXPECT_EQ(notices, 1);
  // Told: only the limit is due now, and the notice is not told again.
  EXPECT_EQ(silence.Due(), t0 + 3500ms);
  silence.Heard(t0 + 2s);
  EXPECT_FALSE(silence.Check(t0 + 4999ms));
  EXPECT_TRUE(silence.Check(t0 + 5s));
  EXPECT_EQ(notices, 1);
}

TEST(SilenceClock, WatchesOnlyWhatIsAskedFor) {
  Watch none;
  EXPECT_FALSE(SilenceClock(none, Clock::time_point{}).watching());
  Watch no_callback;
  no_callback.idle_after = 1s;  // a notice nobody hears is not watched for
  SilenceClock idle(no_callback, Clock::time_point{});
  EXPECT_FALSE(idle.watching());
  EXPECT_EQ(idle.Due(), Clock::time_point::max());
  EXPECT_FALSE(idle.Check(Clock::time_point{} + 1h));

  const Clock::time_point now{};
  EXPECT_EQ(PollTimeout(now + 250ms, now), 251);
  EXPECT_EQ(PollTimeout(now - 1s, now), 0);
  EXPECT_EQ(PollTimeout(Clock::time_point::max(), now), 60000);
}

}  // namespace
}  // namespace kestrel::platform
