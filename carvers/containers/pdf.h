#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// A PDF document up to its last trailer that no incremental update follows,
// capped at 100 MiB.
void CarvePdf(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
