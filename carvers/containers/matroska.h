#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

class SectorRun;

// Matroska and WebM video, known to the extended rules only.
extern const FileFormat kMatroskaFileFormat;

// Takes the EBML header and then the Segment: its stated size, its top-level
// elements checked on the way without reading the clusters' bodies; a
// Segment of unknown size ends at the first element that is not one of
// them. The demux in the validator process then gives the verdict.
CarveResult CarveMatroska(ScanContext& context, int64_t startOffset);

// Files the validator holds whole for its demux stay below this; a longer
// one is written with the verdict structure. Its process may map 2 GiB, of
// which libavformat and its codecs take a few hundred megabytes, and this
// process holds a copy of each file in flight as well.
inline constexpr int64_t kDemuxedMediaCap = int64_t{512} << 20;

// The output step of the audio and video formats the extended rules add
// (Matroska, FLAC, Ogg), once the committed run holds the file's `length`
// bytes: a file cut short by the end of the range is written marked so,
// verdict structure; a whole one up to kDemuxedMediaCap is read again from
// the source and demuxed in the validator process, written with the verdict
// decoded when every packet was read, structure otherwise. A demuxer that
// crashed or hung refuses the file, as a picture's decoder does.
CarveResult SaveRescuedMedia(ScanContext& context, const SectorRun& run, int64_t length,
                             const char* extension, bool cutShort);

}  // namespace snapsalvage
