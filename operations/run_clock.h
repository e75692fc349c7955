#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace snapsalvage {

// How long a run has taken, how long it may still take and how fast it goes,
// for the progress windows and the command line's progress line. Time spent
// paused counts neither way: a run paused over lunch is no slower for it.
class RunClock {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunClock(Clock::time_point start = Clock::now()) : start_(start) {}

  void SetPaused(bool paused, Clock::time_point now = Clock::now());
  bool Paused() const { return pausedSince_ != Clock::time_point{}; }

  // "Elapsed: 0:01:05  Remaining: 0:10:00  Speed (MB/s): 35.2" in the chosen
  // language. The estimate needs a few seconds and a share done above zero
  // to mean anything; the speed needs bytes.
  std::string Line(double shareDone, int64_t bytesDone, Clock::time_point now = Clock::now()) const;

 private:
  std::chrono::duration<double> Working(Clock::time_point now) const;

  Clock::time_point start_;
  Clock::time_point pausedSince_{};
  Clock::duration pausedFor_{};
};

// "1:02:03": hours, minutes and seconds.
std::string DurationText(std::chrono::seconds duration);

}  // namespace snapsalvage
