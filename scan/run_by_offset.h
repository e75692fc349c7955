#pragma once

#include <cstdint>

#include "scan/sector_run.h"

namespace snapsalvage {

// A run's bytes by their offset in the file, for a format that points inside
// itself (a FAT, a directory of offsets): the walk takes the file's sectors
// as far as a place it names, without reading them unless asked, and reads
// only the stretches it looks at. It is the other way to read a run beside
// the cursor's pass from the first byte to the last; neither does window
// arithmetic of its own. The file's first byte is the run's first.
class RunByOffset {
 public:
  // On a run that has begun: its first sector is held.
  explicit RunByOffset(SectorRun& run) : run_(run) {}

  // Takes the next free sectors until the file reaches `end` bytes, reading
  // them when `read`; false when the scan range ends first (RangeEnded) or
  // a sector cannot be read (then no later call takes more).
  bool Reach(int64_t end, bool read);
  // Reads what is not yet read of [from, to), which the file reaches; false
  // when it does not reach `to` or a sector cannot be read.
  bool Look(int64_t from, int64_t to) { return run_.Materialise(from, to); }
  // The bytes reached, from the file's first: those read or looked at are
  // the file's. Valid until the next Reach.
  const uint8_t* Data() const { return run_.Window().data(); }
  uint8_t operator[](int64_t at) const { return Data()[at]; }
  int64_t Reached() const { return run_.Filled(); }
  bool RangeEnded() const { return rangeEnded_; }

  SectorRun& Run() { return run_; }

 private:
  SectorRun& run_;
  bool rangeEnded_ = false;
  bool unreadable_ = false;  // a sector could not be read: nothing more is taken
};

}  // namespace snapsalvage
