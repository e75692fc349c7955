#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// A cabinet file as long as its header says, laid over the free sectors that
// follow the first one; only the first is read.
void CarveCab(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
