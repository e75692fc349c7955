#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/found_file.h"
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

// The proof of the audio and video formats the extended rules add
// (Matroska, FLAC, Ogg ...), for a file found with its place, extension and
// whether it was cut short: a file cut short by the end of the range, or
// one over kDemuxedMediaCap, is kept by its structure; a whole one is read
// again from the source and demuxed in the validator process, decoded when
// every packet was read, structure otherwise. A demuxer that crashed or
// hung refuses the file, as a picture's decoder does.
FoundFile DemuxedMedia(FoundFile file);

}  // namespace snapsalvage
