#pragma once

#include <cstdint>
#include <span>

#include "scan/carve_result.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// The output step of the pictures the extended rules add: the decoder of
// `kind` runs in the validator process; a picture it accepts is written with
// the verdict decoded, one it refuses (its structure walked complete) with
// the verdict structure. A decoder that crashed or hung proves nothing
// either way: the picture is refused and its sectors stay with the
// structure that claimed them. A written picture gets its shooting time
// (none when negative). With background checks the decode runs beside the
// scan, as a JPEG's does, and the verdict reaches only the report.
CarveResult SaveValidatedPicture(ScanContext& context, int64_t startOffset, const char* extension,
                                 const char* kind, std::span<const uint8_t> bytes,
                                 std::span<const int64_t> sectors, double shootingTime = -1.0);

}  // namespace snapsalvage
