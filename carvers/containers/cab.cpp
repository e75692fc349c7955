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
  const int64_t length = run.ClaimStatedLength(stated);
  run.Commit();
  WriteRescuedRun(context, RescuedFilePath(context, startOffset, ".CAB"), run.Sectors(), length);
}

}  // namespace snapsalvage
