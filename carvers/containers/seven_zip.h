#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kSevenZipFileFormat;

// A 7z archive (format version 0.3) as long as its start header says, laid
// over the free sectors that follow the first one; only the first is read.
// The extended rules take every version 0.x and check the start header's
// CRC-32 and the next header's, reading only the sectors that hold it.
CarveResult Carve7z(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
