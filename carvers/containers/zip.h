#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// A ZIP archive walked record by record to its end of central directory;
// entry data is taken without being read, apart from the last sectors of
// each record.
void CarveZip(ScanContext& context, int64_t startOffset);

// A CorelDRAW drawing packed as ZIP: the same walk as CarveZip.
void CarveCorelZip(ScanContext& context, int64_t startOffset);

// An Office Open XML package: the same walk reading every sector, each
// record held to 100 MiB.
void CarveOoxml(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
