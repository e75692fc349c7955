#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// MPEG transport streams, plain (188-byte packets) and timestamped (192-byte
// packets, as AVCHD cameras write them). The classic rules recognise their
// packets but rescue nothing.
extern const FileFormat kTransportStreamFileFormat;

// The extended rules' start of such a stream: its first table (the PAT, or
// the SDT that ffmpeg writes ahead of it) at a sector start. Listed ahead of
// the classic format, whose answer stands under the classic rules.
extern const FileFormat kTransportStreamStartFileFormat;

// Packets while every one begins with its sync byte and each sector boundary
// carries on the continuity counts of the packets before it; the demux in
// the validator process then gives the verdict. A start that merely
// continues the stream lying right before it is refused.
CarveResult CarveTransportStream(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
