#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "scan/file_bytes.h"
#include "scan/file_format.h"
#include "scan/rescued_output.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kBmpFileFormat;

// Rebuilds the Windows bitmap starting at a candidate sector: takes the length
// its file header states from the free sectors that follow and, when BMP is
// among the chosen types, writes it if it decodes. Once the header passes, the
// sectors stay taken whether or not the picture decodes.
CarveResult CarveBmp(ScanContext& context, int64_t startOffset);

// Whether the toolkit's bitmap reader would decode the file, judged without
// building the picture: it reads the file once, front to back, a bounded
// window at a time, so memory stays flat whatever the picture's size. False
// too when the file's bytes could not all be read, and for a file larger
// than any bitmap the carver takes.
bool BmpDecodes(FileBytes& file);

}  // namespace snapsalvage
