#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// Rescues a camera raw file built on the TIFF structure (CR2, ORF, RW2, DNG,
// NEF…) starting at a candidate sector. Its end is the furthest byte that any
// linked directory, value or image region reaches; the largest embedded JPEG
// validates it. The structure claims its sectors whether or not raw files
// are chosen.
void CarveTiffRaw(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
