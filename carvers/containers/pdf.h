#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kPdfFileFormat;

// A PDF document up to its last trailer that no incremental update follows,
// capped at 100 MiB.
CarveResult CarvePdf(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
