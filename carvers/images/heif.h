#pragma once

#include <cstdint>
#include <span>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// HEIF pictures (HEIC, AVIF and their sequences), known to the extended
// rules only; the classic rules take such a start for ISO media.
extern const FileFormat kHeifFileFormat;

// Walks the top-level boxes to the end of the last one that belongs to the
// picture, requires the item locations of its meta box to lie within that
// length, reads the shooting time from its EXIF item, and has the picture
// decoded in the validator process: written with the verdict decoded, or,
// when the decoder refused a complete file, with the verdict structure.
CarveResult CarveHeif(ScanContext& context, int64_t startOffset);

// The DateTimeOriginal of the EXIF item of a whole HEIF file in memory.
bool ReadHeifShootingTime(std::span<const uint8_t> file, double& value);

}  // namespace snapsalvage
