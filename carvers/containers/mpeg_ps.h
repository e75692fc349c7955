#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// MPEG-1 program stream starting with a pack whose clock is 0: packs and
// packets are walked while the clock rises steadily.
void CarveMpegPs(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
