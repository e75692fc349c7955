#include "operations/run_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "texts/status_texts.h"

namespace snapsalvage {

namespace {

// Below this the rate of a run says more about its start-up than about it.
constexpr double kSecondsBeforeEstimate = 3.0;

}  // namespace

void RunClock::SetPaused(bool paused, Clock::time_point now) {
  if (paused == Paused()) return;
  if (paused) {
    pausedSince_ = now;
  } else {
    pausedFor_ += now - pausedSince_;
    pausedSince_ = {};
  }
}

std::chrono::duration<double> RunClock::Working(Clock::time_point now) const {
  const Clock::time_point end = Paused() ? pausedSince_ : now;
  return std::max(Clock::duration{}, end - start_ - pausedFor_);
}

std::string RunClock::Line(double shareDone, int64_t bytesDone, Clock::time_point now) const {
  const double seconds = Working(now).count();
  std::string line = std::string(StatusMessage(StatusText::Elapsed)) +
                     DurationText(std::chrono::seconds(static_cast<int64_t>(seconds)));
  if (seconds >= kSecondsBeforeEstimate && shareDone > 0 && shareDone <= 1) {
    const double left = seconds * (1 - shareDone) / shareDone;
    line += "  " + std::string(StatusMessage(StatusText::Remaining)) +
            DurationText(std::chrono::seconds(std::llround(left)));
  }
  if (seconds >= kSecondsBeforeEstimate && bytesDone > 0) {
    char rate[32];
    std::snprintf(rate, sizeof rate, "%.1f", bytesDone / seconds / 1e6);
    line += "  " + std::string(StatusMessage(StatusText::Rate)) + rate;
  }
  return line;
}

std::string DurationText(std::chrono::seconds duration) {
  const int64_t total = std::max<int64_t>(0, duration.count());
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(total / 3600),
                static_cast<long long>(total / 60 % 60), static_cast<long long>(total % 60));
  return text;
}

}  // namespace snapsalvage
