#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kCabFileFormat;

// A cabinet file as long as its header says, laid over the free sectors that
// follow the first one; only the first is read.
CarveResult CarveCab(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
