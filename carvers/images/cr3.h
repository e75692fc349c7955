#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// Canon CR3 raw files (ISO base media of brand "crx "), known to the
// extended rules only; the classic rules take such a start for ISO media.
extern const FileFormat kCanonCr3FileFormat;

// Walks the top-level boxes, reads the shooting time from the EXIF box of
// Canon's metadata and writes the JPEG preview beside the raw file, as for
// the other raw formats.
CarveResult CarveCanonCr3(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
