/*
 * Formats a sector as hex-viewer text lines, and reads one sector straight from the open source to
 * format it.
 */
#include "source/sector_dump.h"

#include <cstdio>

#include "source/source_device.h"

namespace snapsalvage {

const char* const kSectorDumpHeader =
    "     0 1  2 3  4 5  6 7  8 9  A B  C D  E F  0 1  2 3  4 5  6 7  8 9  A B  C D  E F  "
    "0123456789ABCDEF0123456789ABCDEF";

std::vector<std::string> DumpSectorLines(const uint8_t* bytes, uint32_t size) {
  std::vector<std::string> lines{kSectorDumpHeader};
  // A 512-byte sector gives 16 rows at offsets 000 to 1E0; a partial final row fails r + 32 <=
  // size.
  for (uint32_t r = 0; r + 32 <= size; r += 32) {
    char text[16];
    std::snprintf(text, sizeof text, "%03X: ", r);
    std::string line = text;
    for (uint32_t i = 0; i < 32; i += 2) {
      std::snprintf(text, sizeof text, "%02X%02X ", bytes[r + i], bytes[r + i + 1]);
      line += text;
    }
    for (uint32_t i = 0; i < 32; ++i) {
      const uint8_t c = bytes[r + i];
      // Only printable ASCII from 0x20 to 0x7E is shown; every other byte becomes a dot.
      line += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '.';
    }
    lines.push_back(line);
  }
  return lines;
}

bool ReadSectorDump(SourceDevice& device, int64_t n, std::vector<std::string>& lines) {
  const uint32_t size = device.active.bytesPerSector;
  std::vector<uint8_t> sector(size);
  // The seek must land exactly on n * size and the whole sector must arrive; otherwise lines is
  // left unchanged.
  if (n < 0 || SeekSource(device, n * size, 0) != n * static_cast<int64_t>(size) ||
      !ReadDirect(device, sector.data(), static_cast<int32_t>(size)))
    return false;
  lines = DumpSectorLines(sector.data(), size);
  return true;
}

}  // namespace snapsalvage
