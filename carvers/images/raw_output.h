#pragma once

#include <cstdint>
#include <span>

#include "scan/carve_result.h"
#include "scan/scan_context.h"
#include "scan/sector_list.h"

namespace snapsalvage {

// Raw files are walked and claimed whatever the type choice; only when this
// holds are they written, so only then need their bodies be read.
bool RawFilesChosen(const ScanSettings& settings);

// The output stage shared by the raw carvers: applies the type choice and
// the date filter, validates the embedded preview by decoding it and writes
// it beside the raw file (same base name, ".JPG", not counted), then writes
// the raw file (counted) and stamps both with the shooting time. A preview
// that does not decode or cannot be written keeps the raw file from being
// written. `file` holds exactly the raw file's bytes; `embeddedJpeg` may be
// empty. `sectors` are the run's, `file` being its window: the preview is
// placed inside them.
// A preview already rescued as a photo of its own (`previewRescued`) still
// has to decode, but is not written again beside the raw file. False when
// the preview does not decode or cannot be written.
bool FinishRawFile(ScanContext& context, int64_t startOffset, std::span<const uint8_t> file,
                   const char* extension, std::span<const uint8_t> embeddedJpeg,
                   double shootingTime, const SectorList& sectors = {},
                   bool previewRescued = false);

// The same for a carver whose walk reached every structure its format
// links, answered as the carve's result for a file of `file.size()` bytes.
// Under the classic rules nothing differs: accepted, or refused as failing
// validation when FinishRawFile would answer false. Under the extended rules
// the walked structure is proof enough: a preview that does not decode (or
// none) no longer keeps the raw file back, which is written alone with the
// verdict structure; one that decodes gives the verdict decoded, even when
// the folder would not take its copy.
CarveResult FinishWalkedRawFile(ScanContext& context, int64_t startOffset,
                                std::span<const uint8_t> file, const char* extension,
                                std::span<const uint8_t> embeddedJpeg, double shootingTime,
                                const SectorList& sectors = {}, bool previewRescued = false);

}  // namespace snapsalvage
