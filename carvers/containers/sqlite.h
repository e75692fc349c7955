#pragma once

#include <cstdint>

#include "scan/file_format.h"
#include "scan/scan_context.h"

namespace snapsalvage {

extern const FileFormat kSqliteFileFormat;

// A SQLite 3 database (extended rules only), as long as its header's page
// size times page count; only the first page is read. Verdict decoded when
// that page, the root of the database's schema table, reads as SQLite
// reads it; structure otherwise.
CarveResult CarveSqlite(ScanContext& context, int64_t startOffset);

}  // namespace snapsalvage
