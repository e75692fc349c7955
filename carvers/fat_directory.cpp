#include "carvers/fat_directory.h"

#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// Sixteen 32-byte entries read as a FAT directory; true when they look like one.
bool LooksLikeFatDirectory(const uint8_t* s) {
  int score = 0;
  for (int i = 0; i < 16; ++i) {
    const uint8_t* e = s + 32 * i;
    const uint8_t b0 = e[0], attr = e[11];
    if (b0 == 0x00) {
      for (int j = i + 1; j < 16; ++j)
        if (s[32 * j] != 0x00) return false;
      break;
    }
    if (b0 == 0xE5) {
      score += 1;
      continue;
    }
    if ((attr & 0xF0) >= 0x30) return false;
    const uint32_t size = Le32(e + 28);
    if ((attr & 0x10) && size != 0) return false;
    if (attr == 0x0F) continue;
    if (b0 <= 0x20) return false;
    const unsigned d = e[24] | e[25] << 8;
    const unsigned year = d >> 9, month = (d >> 5) & 0x0F, day = d & 0x1F;
    if (year < 5 || month < 1 || month > 12 || day < 1) return false;
    score += 2;
    for (int k = 1; k <= 10; ++k)
      if (!IsShortNameChar(e[k])) return false;
  }
  return score >= 2;
}

FileTypeCode RecogniseFatDirectory(const uint8_t* sector) {
  return LooksLikeFatDirectory(sector) ? FatDirectory : kNoType;
}

// Nothing to carve: the recovery pass itself takes the rest of the cluster,
// as it advances through the candidates.
// One file's entry, dated 15 June 2020, and the end of the directory.
constexpr SampleBytes kFatDirectoryStart[] = {{.at = 0, .bytes = "PHOTO   JPG\x20"},
                                              {.at = 24, .bytes = "\xCF\x50"}};
constexpr TypeCodeRole kFatDirectoryCodes[] = {
    {.code = FatDirectory, .sample = kFatDirectoryStart, .sampleFill = 0x00},
};

}  // namespace

constinit const FileFormat kFatDirectoryFileFormat{
    .name = "FAT directory",
    .recognise = RecogniseFatDirectory,
    .codes = kFatDirectoryCodes,
};

bool IsShortNameChar(uint8_t c) {
  if (c < 0x20 || c == 0xFF) return false;
  switch (c) {
    case '\\':
    case '/':
    case ':':
    case '*':
    case '?':
    case '"':
    case '<':
    case '>':
    case '|':
      return false;
    default:
      return true;
  }
}

}  // namespace snapsalvage
