#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace snapsalvage {

// Where the files committed so far lie, for those that lie in one stretch of
// consecutive sectors: a later walk that meets one where its own structure
// places a record may recognise it as its own content (a preview inside a
// raw file, a cabinet inside an installer, a document stored in an archive)
// instead of stepping round it.
class TakenStretches {
 public:
  struct Stretch {
    int64_t lastContent;  // the file's last sector
    int64_t lastMarked;   // the last sector of its last cluster; >= lastContent
  };

  void Record(int64_t first, Stretch stretch) { byFirst_[first] = stretch; }
  // The stretch of the file that begins at `sector`, when one does.
  std::optional<Stretch> StartingAt(int64_t sector) const {
    const auto found = byFirst_.find(sector);
    if (found == byFirst_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<int64_t, Stretch> byFirst_;
};

}  // namespace snapsalvage
