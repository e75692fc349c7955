#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace snapsalvage {

struct SourceDevice;

// The viewer's header line: byte pairs over hex digits, then the character column.
extern const char* const kSectorDumpHeader;

// One sector as the viewer shows it: the header line, then one line per 32
// bytes (offset, sixteen byte pairs, the bytes as characters). Bytes after
// the last whole 32-byte row are not shown.
std::vector<std::string> DumpSectorLines(const uint8_t* bytes, uint32_t size);

// Reads sector n straight from the source (not through the read-ahead) and
// dumps it; false when it cannot be read.
bool ReadSectorDump(SourceDevice& device, int64_t n, std::vector<std::string>& lines);

}  // namespace snapsalvage
