#include "carvers/containers/cab.h"

#include <cstring>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"

namespace snapsalvage {

void CarveCab(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return;
  const uint8_t* header = run.Window().data();
  if (std::memcmp(header, "MSCF", 4) != 0) return;
  const int64_t stated = static_cast<int64_t>(header[8]) | static_cast<int64_t>(header[9]) << 8 |
                         static_cast<int64_t>(header[10]) << 16 | static_cast<int64_t>(header[11]) << 24;
  const int64_t sectorSize = context.bytesPerSector;
  int64_t taken = sectorSize;
  // A range that ends first only shortens the file.
  while (taken < stated && run.SkipSector(true)) taken += sectorSize;
  run.Commit();
  WriteRescuedRun(context, RescuedFilePath(context, startOffset, ".CAB"), run.Sectors(),
                  taken < stated ? taken : stated);
}

}  // namespace snapsalvage
