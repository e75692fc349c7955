#include "scan/run_by_offset.h"

namespace snapsalvage {

bool RunByOffset::Reach(int64_t end, bool read) {
  // The run holds a sector that could not be read and the file does not: a
  // sector taken after it would stand in its place.
  if (unreadable_) return rangeEnded_ = false, false;
  while (run_.Filled() < end) {
    int64_t next = 0;
    rangeEnded_ = !run_.NextFreeSector(next);
    if (rangeEnded_) return false;
    unreadable_ = !run_.AppendSector(read, true);
    if (unreadable_) return false;
  }
  return true;
}

}  // namespace snapsalvage
