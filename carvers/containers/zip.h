#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kZipFileFormat;

// A ZIP archive walked record by record to its end of central directory;
// entry data is taken without being read, apart from the last sectors of
// each record. Under the extended rules each of the three carvers reads
// every entry and checks its CRC-32 (verdict decoded when all match), takes
// entries with data descriptors and Zip64 sizes and records too, and names
// OpenDocument, EPUB, Java and Android packages.
CarveResult CarveZip(ScanContext& context, int64_t startOffset);

// A CorelDRAW drawing packed as ZIP: the same walk as CarveZip.
CarveResult CarveCorelZip(ScanContext& context, int64_t startOffset);

// An Office Open XML package: the same walk reading every sector, each
// record held to 100 MiB.
CarveResult CarveOoxml(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
