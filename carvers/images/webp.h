#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// WebP pictures (a RIFF file of form WEBP), known to the extended rules only;
// the classic rules take such a start for no file at all.
extern const FileFormat kWebpFileFormat;

// Takes the length the RIFF header states, then has the picture decoded in
// the validator process: written with the verdict decoded, or, when the
// decoder refused a complete file, with the verdict structure.
CarveResult CarveWebp(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
