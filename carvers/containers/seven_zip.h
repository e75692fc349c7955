#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// A 7z archive (format version 0.3) as long as its start header says, laid
// over the free sectors that follow the first one; only the first is read.
void Carve7z(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
