#pragma once

#include <chrono>
#include <cstdint>

#include "scan/carve_result.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// What a check run inside the scan (an archive inflated entry by entry, a
// picture decoded in this process) may spend on one file: the time a
// decoder in the validator is given, `baseSeconds` and a second more for
// every 64 MiB read. A check past it gives the file up rather than hold the
// rescue on it.
class CheckBudget {
 public:
  explicit CheckBudget(int32_t baseSeconds) : deadline_(Clock::now() + Seconds(baseSeconds)) {}

  bool Spent(int64_t bytesRead) const {
    return Clock::now() > deadline_ + Seconds(bytesRead >> 26);
  }

 private:
  using Clock = std::chrono::steady_clock;
  using Seconds = std::chrono::seconds;
  Clock::time_point deadline_;
};

// A check given up for its time counts as a decoder the validator gave up
// on for its time does: a refusal for a decoder that hung, and a file lost.
inline CarveResult RefusedCheck(ScanContext& context, Refusal why) {
  if (why == Refusal::DecoderFailed) ++context.decoderFailures;
  return CarveResult::Refused(why);
}

}  // namespace snapsalvage
