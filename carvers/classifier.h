#pragma once

#include <cstdint>

#include "scan/file_type_code.h"

namespace snapsalvage {

// Decides from the first 512 bytes of a sector whether a file of a known kind
// starts there, asking every format of the table in its order. Pure: no
// state, no I/O, no allocation; it runs once for every cluster of a scan.
FileTypeCode ClassifySector(const uint8_t* sector);

}  // namespace snapsalvage
