#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "scan/carve_result.h"

namespace snapsalvage {

// The candidates each format gave up over a rescue, by reason.
class RefusalCounts {
 public:
  using ByReason = std::array<int64_t, kRefusalKinds>;

  void Add(const std::string& format, Refusal why) {
    if (why != Refusal::None) ++counts_[format][static_cast<size_t>(why)];
  }
  int64_t Count(const std::string& format, Refusal why) const {
    const auto found = counts_.find(format);
    return found == counts_.end() ? 0 : found->second[static_cast<size_t>(why)];
  }
  // Formats in name order, each with its counts indexed by Refusal.
  const std::map<std::string, ByReason>& ByFormat() const { return counts_; }

 private:
  std::map<std::string, ByReason> counts_;
};

}  // namespace snapsalvage
