#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kAsfFileFormat;

// The object GUIDs that mark an ASF file, as stored (little-endian fields).
inline constexpr uint8_t kAsfHeaderObject[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                                 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr uint8_t kAsfFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                                   0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
inline constexpr uint8_t kAsfExtendedContentDescription[16] = {
    0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};

// ASF (WMV, WMA) whose header starts with the File Properties Object: the
// file is laid over the free sectors for its stated File Size. Under the
// extended rules a streamed file, which states none, is walked instead: its
// header, its Data Object (by its size, its packet count, or packet by
// packet), the index objects after it; and every ASF file is demuxed to
// check it.
CarveResult CarveAsfByFileSize(ScanContext& context, int64_t startOffset);

// Any other ASF file: the top-level objects are walked up to the end of the
// Data Object.
CarveResult CarveAsfObjects(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
