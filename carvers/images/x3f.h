#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kX3fFileFormat;

// Rescues a Sigma X3F raw file ("FOVb") starting at a candidate sector. The
// file ends with a pointer back to its section directory, found by testing
// every 32-bit value of each sector taken, so the whole body is always read.
CarveResult CarveX3f(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
