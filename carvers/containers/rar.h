#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kRarFileFormat;

// A RAR archive (block format behind the "Rar!" 1A 07 00 marker), walked
// block by block up to its end-of-archive block; packed data is taken unread.
CarveResult CarveRar(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
