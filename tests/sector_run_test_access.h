#pragma once

#include <cstdint>

#include "scan/sector_run.h"

namespace snapsalvage {

// The window's bookkeeping, which only the two readers move on, for the
// tests of the run and of its readers.
class SectorRunTestAccess {
 public:
  static void DiscardBefore(SectorRun& run, int64_t at) { run.DiscardBefore(at); }
  static int64_t WindowBase(const SectorRun& run) { return run.WindowBase(); }
  static int64_t DeviceOffset(const SectorRun& run) { return run.DeviceOffset(); }
  static WindowBytes& Window(SectorRun& run) { return run.Window(); }
  static int32_t Filled(const SectorRun& run) { return run.Filled(); }
  // Loads sectors until the window holds `need` bytes from its base.
  static bool EnsureBuffered(SectorRun& run, int32_t need) {
    while (run.Filled() < need)
      if (!run.LoadSector(true)) return false;
    return true;
  }
};

}  // namespace snapsalvage
