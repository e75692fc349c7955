#include "operations/run_clock.h"

#include <gtest/gtest.h>

namespace snapsalvage {
namespace {

using namespace std::chrono_literals;

TEST(RunClockTest, SaysTimeTakenTimeLeftAndSpeedLeavingPausesOut) {
  const RunClock::Clock::time_point start{};
  const auto at = [&](std::chrono::seconds s) { return start + s; };
  RunClock clock(start);
  // Too early for an estimate: only the time taken.
  EXPECT_EQ(clock.Line(0.01, 1'000'000, at(1s)), "Elapsed: 0:00:01");
  // A quarter in 100 s: 300 s more, 10 MB/s.
  EXPECT_EQ(clock.Line(0.25, 1'000'000'000, at(100s)),
            "Elapsed: 0:01:40  Remaining: 0:05:00  Speed (MB/s): 10.0");
  // Nothing done yet: no estimate, however long it took.
  EXPECT_EQ(clock.Line(0, 0, at(3700s)), "Elapsed: 1:01:40");

  // An hour paused counts neither as time taken nor in the speed.
  RunClock paused(start);
  paused.SetPaused(true, at(50s));
  EXPECT_TRUE(paused.Paused());
  EXPECT_EQ(paused.Line(0.5, 0, at(1000s)), "Elapsed: 0:00:50  Remaining: 0:00:50");
  paused.SetPaused(false, at(3650s));
  EXPECT_EQ(paused.Line(0.5, 100'000'000, at(3700s)),
            "Elapsed: 0:01:40  Remaining: 0:01:40  Speed (MB/s): 1.0");
}

}  // namespace
}  // namespace snapsalvage
