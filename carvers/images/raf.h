#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kRafFileFormat;

// Rescues a Fujifilm RAF raw file ("FUJIFILMCCD-RAW ") starting at a
// candidate sector; its length follows from the header's offsets and
// lengths, and the header points at the embedded JPEG preview.
CarveResult CarveRaf(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
