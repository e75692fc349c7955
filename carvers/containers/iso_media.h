#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// An MP4, 3GP or QuickTime file found by its "ftyp" box, ended where its
// top-level box walk meets a box that is not one of the file's own.
void CarveIsoMedia(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
