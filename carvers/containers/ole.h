#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kOleFileFormat;

// An OLE compound document (DOC, XLS, PPT, MSI...) rebuilt from its FAT as
// found in the free sectors that follow the first one, accepted when its
// directory chain ends; held whole in memory, at most 100 MiB.
CarveResult CarveOle(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
