#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// Ogg audio and video (Vorbis, Opus, FLAC, Theora), known to the extended
// rules only.
extern const FileFormat kOggFileFormat;

// Walks page after page, each proved by its CRC-32 and by its place in its
// logical stream, until every stream begun has reached its end-of-stream
// page. The demux in the validator process gives the verdict.
CarveResult CarveOgg(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
