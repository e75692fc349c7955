#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kIsoMediaFileFormat;

// An MP4, 3GP or QuickTime file found by its "ftyp" box, ended where its
// top-level box walk meets a box that is not one of the file's own. The
// extended rules know every top-level box of the family (a fragmented file
// comes back whole), keep a file the range cuts, and demux it to check it.
CarveResult CarveIsoMedia(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
