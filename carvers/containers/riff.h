#pragma once

#include <cstdint>

#include "scan/scan_context.h"

namespace snapsalvage {

// A RIFF file (AVI, WAVE, ACON, CDXA) as long as its header says, laid over
// the free sectors that follow the first one; only the first is read.
void CarveRiff(ScanContext& context, int64_t startOffset);

// A CorelDRAW RIFF drawing, capped at 100 MiB; every sector is read.
void CarveCorelRiff(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
