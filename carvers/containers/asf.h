#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// ASF (WMV, WMA) whose header starts with the File Properties Object: the
// file is laid over the free sectors for its stated File Size.
void CarveAsfByFileSize(ScanContext& context, int64_t startOffset);

// Any other ASF file: the top-level objects are walked up to the end of the
// Data Object.
void CarveAsfObjects(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
