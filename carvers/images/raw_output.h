#pragma once

#include <cstdint>
#include <span>

#include "scan/carve_result.h"
#include "scan/found_file.h"
#include "scan/scan_context.h"

namespace snapsalvage {

// Raw files are walked and claimed whatever the type choice; only when this
// holds are they written, so only then need their bodies be read.
bool RawFilesChosen(const ScanSettings& settings);

// A raw file as its carver found it: `file` with its place, extension,
// shooting time and its bytes (the walk holds them all), and the JPEG
// preview embedded in them, if any.
struct RawFileFound {
  FoundFile file;
  std::span<const uint8_t> preview;  // within file.bytes; may be empty
  // The preview was rescued as a photo of its own: it still has to decode,
  // but is not written again beside the raw file.
  bool previewRescued = false;
  // The carver's walk reached every structure its format links, which the
  // extended rules take as proof without a preview that decodes.
  bool walked = false;
};

// The output step shared by the raw carvers: applies the type choice and
// the date filter, validates the embedded preview by decoding it and writes
// it beside the raw file (same base name, ".JPG", not counted), then writes
// the raw file (counted) and stamps both with the shooting time. Under the
// classic rules, and for a carver that did not walk its whole structure, a
// preview that does not decode or cannot be written keeps the raw file from
// being written and refuses it as failing validation; the answer carries no
// verdict. Under the extended rules a walked structure is proof enough: a
// preview that does not decode (or none) no longer keeps the raw file back,
// which is written alone with the verdict structure; one that decodes gives
// the verdict decoded, even when the folder would not take its copy.
CarveResult KeepRawFile(ScanContext& context, const RawFileFound& raw);

}  // namespace snapsalvage
