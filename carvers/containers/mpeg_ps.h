#pragma once

#include <cstdint>
#include <optional>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kProgramStreamFileFormat;

// The extended rules' other start of an MPEG-2 stream: a DVD's navigation
// pack whose clock is not zero. Listed ahead of the program stream format,
// whose answer stands under the classic rules.
extern const FileFormat kNavigationPackFileFormat;

// The 33-bit clock reference of the pack header starting the sector, or
// nothing when a marker bit is clear.
std::optional<uint64_t> Mpeg2PackScr(const uint8_t* sector);
std::optional<uint64_t> Mpeg1PackScr(const uint8_t* sector);

// MPEG-1 program stream starting with a pack whose clock is 0: packs and
// packets are walked while the clock rises steadily.
CarveResult CarveMpegPs(ScanContext& context, int64_t startOffset);

// MPEG-2 program stream starting with a pack whose clock is 0, under the
// extended rules: packs, system headers and packets by their lengths, up to
// the end code or the first break; the demux in the validator process then
// gives the verdict. `.VOB` when it carries a DVD's navigation packets.
CarveResult CarveMpeg2Ps(ScanContext& context, int64_t startOffset);

// The same from a DVD navigation pack whose clock is not 0, unless the pack
// 2048 bytes before it is the same stream's: then it lies inside one.
CarveResult CarveDvdNavigationStart(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
