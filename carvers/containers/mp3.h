#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// MP3 audio. A start with an ID3v2 tag is recognised under every rule set;
// one that opens straight on a frame header only under the extended rules,
// and only they rescue either.
extern const FileFormat kId3AudioFileFormat;

// Takes the ID3v2 tag when the file has one (its body unread), then MPEG
// layer III frames chained header to header, then the tags players append
// (APE, Lyrics3, ID3v1). The demux in the validator process gives the
// verdict.
CarveResult CarveMp3(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
