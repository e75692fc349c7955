#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// A RAR archive (block format behind the "Rar!" 1A 07 00 marker), walked
// block by block up to its end-of-archive block; packed data is taken unread.
void CarveRar(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
