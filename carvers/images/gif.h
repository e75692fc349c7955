#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// GIF 89a starts are recognised by every rule set; the extended rules also
// know GIF 87a and rescue both.
extern const FileFormat kGifFileFormat;

// Walks the blocks (extensions, and image descriptors with their colour
// tables and data) to the trailer, then has the picture decoded in the
// validator process: written with the verdict decoded, or, when the decoder
// refused a complete structure, with the verdict structure.
CarveResult CarveGif(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
