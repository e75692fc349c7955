#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kRiffFileFormat;

// A RIFF file (AVI, WAVE, ACON, CDXA) as long as its header says, laid over
// the free sectors that follow the first one; only the first is read. Under
// the extended rules an AVI goes on with the "AVIX" chunks that follow it
// (OpenDML, over 1 GiB), and an AVI or a WAVE is demuxed to check it.
CarveResult CarveRiff(ScanContext& context, int64_t startOffset);

// A CorelDRAW RIFF drawing, capped at 100 MiB; every sector is read.
CarveResult CarveCorelRiff(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
