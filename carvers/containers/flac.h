#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// FLAC audio, known to the extended rules only.
extern const FileFormat kFlacFileFormat;

// Walks the metadata blocks, then frame after frame, each found by its sync
// code and header check and ended by walking its subframes to its CRC-16,
// until the stream's stated total samples (or, when it states none, until no
// frame header follows). The demux in the validator process gives the
// verdict.
CarveResult CarveFlac(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
