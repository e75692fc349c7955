#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "scan/file_bytes.h"
#include "scan/file_format.h"
#include "scan/rescued_output.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kPngFileFormat;

// Rebuilds the PNG starting at a candidate sector: follows its chunk chain,
// of seven accepted chunk types only, to the end of IEND and, when PNG is
// among the chosen types, writes it if it decodes. A chain that reaches IEND
// keeps its sectors whether or not the picture decodes.
CarveResult CarvePng(ScanContext& context, int64_t startOffset);

// Whether every row of the picture decodes; warnings are accepted, a
// decoder error is not. Over bytes in memory or read slice by slice (a slice
// that cannot be read fails it). A picture stating more pixels than its
// bytes can hold fails, as does a decode that runs past `checkSeconds` and a
// second per 64 MiB (scan/check_budget.h).
bool DecodePng(std::span<const uint8_t> bytes);
bool DecodePng(FileBytes& file, int32_t checkSeconds = 10);
// The same decode's judgement: sound, refused, or damaged where libpng
// warned of corrupt data (an ancillary chunk's check value, image data the
// rows did not use up).
CheckAnswer JudgePng(FileBytes& file, int32_t checkSeconds = 10);

}  // namespace snapsalvage
