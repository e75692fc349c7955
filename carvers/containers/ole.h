#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// An OLE compound document (DOC, XLS, PPT, MSI...) rebuilt from its FAT as
// found in the free sectors that follow the first one, accepted when its
// directory chain ends; held whole in memory, at most 100 MiB.
void CarveOle(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
