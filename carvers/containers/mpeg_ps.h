#pragma once

#include <cstdint>
#include <optional>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kProgramStreamFileFormat;

// The 33-bit clock reference of the pack header starting the sector, or
// nothing when a marker bit is clear.
std::optional<uint64_t> Mpeg2PackScr(const uint8_t* sector);
std::optional<uint64_t> Mpeg1PackScr(const uint8_t* sector);

// MPEG-1 program stream starting with a pack whose clock is 0: packs and
// packets are walked while the clock rises steadily.
CarveResult CarveMpegPs(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
