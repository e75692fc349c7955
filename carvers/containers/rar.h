#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kRarFileFormat;

// A RAR archive (block format behind the "Rar!" 1A 07 00 marker), walked
// block by block up to its end-of-archive block; packed data is taken unread.
// The extended rules also walk RAR 5 (marker "Rar!" 1A 07 01 00) header by
// header, each proved by its CRC-32, and give the verdict decoded to an
// archive whose every header checked up to its end, structure otherwise.
CarveResult CarveRar(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
