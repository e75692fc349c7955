#pragma once

#include <cstdint>
#include <optional>

#include "scan/file_type_code.h"

namespace snapsalvage {

// Decides from the first 512 bytes of a sector whether a file of a known kind
// starts there. Pure: no state, no I/O, no allocation; it runs once for every
// cluster of a scan.
FileTypeCode ClassifySector(const uint8_t* sector);

// A byte allowed in a FAT short name.
bool IsShortNameChar(uint8_t byte);

// The 33-bit clock reference of the pack header starting the sector, or
// nothing when a marker bit is clear.
std::optional<uint64_t> Mpeg2PackScr(const uint8_t* sector);
std::optional<uint64_t> Mpeg1PackScr(const uint8_t* sector);

}  // namespace snapsalvage
