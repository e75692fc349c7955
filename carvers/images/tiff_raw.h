#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kTiffRawFileFormat;

// Rescues a camera raw file built on the TIFF structure (CR2, ORF, RW2, DNG,
// NEF…) starting at a candidate sector. Its end is the furthest byte that any
// linked directory, value or image region reaches; the largest embedded JPEG
// validates it. The structure claims its sectors whether or not raw files
// are chosen. The extended rules name the file after IFD0's camera maker
// (or its DNGVersion), and write one whose preview does not decode, or that
// has none, with the verdict structure.
CarveResult CarveTiffRaw(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
