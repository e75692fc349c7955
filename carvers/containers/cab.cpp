#include "carvers/containers/cab.h"

#include <cstring>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

void CarveCab(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return;
  const uint8_t* header = run.Window().data();
  if (std::memcmp(header, "MSCF", 4) != 0) return;
  const int64_t stated = Le32(header + 8);
  const int64_t length = run.ClaimStatedLength(stated);
  run.Commit();
  const std::string path = RescuedFilePath(context, startOffset, ".CAB");
  if (WriteRescuedRun(context, path, run.Sectors(), length) && length < stated) MarkTruncated(context, path);
}

}  // namespace snapsalvage
