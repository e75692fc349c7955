#pragma once

#include <cstdint>
#include <string>

namespace snapsalvage {

// Bits of ScanSettings::typeMask, one per type box of the main window.
enum TypeBit : uint32_t {
  kTypeJpeg = 0x01,
  kTypeGif = 0x02,  // shown but never selectable
  kTypeBmp = 0x04,
  kTypePng = 0x08,
  kTypeRaw = 0x10,
  kTypeHeic = 0x20,  // HEIC, HEIF and AVIF: extended rules only
  kTypeWebp = 0x40,  // extended rules only
};

// The rule sets: the classic ones, and the extended ones that take in more
// formats and more of each. What the classic rules do, the extended do too.
enum class RuleSet : uint8_t { Classic, Extended };

// Whether the `active` rules include what starts with `from`.
constexpr bool Includes(RuleSet active, RuleSet from) {
  return active >= from;
}

// Date-time values are days since 1899-12-30, the fraction being the time of day.
inline constexpr double kNoTime = -1.0;
inline constexpr double kBadDate = -3.0;
inline constexpr double kOpenEndDate = 99999.0;
inline constexpr double kDefaultDateFrom = 32874.0;  // 1990-01-01
inline constexpr double kDefaultDateTo = 73050.0;    // 2099-12-31

// The user's choices, read by the scan and the carvers. The cluster geometry
// is not here: it lives in the source's active VolumeGeometry.
struct ScanSettings {
  uint32_t typeMask = kTypeJpeg | kTypeRaw;
  std::string outputFolder;  // ends with '/' while a scan runs
  int64_t firstSector = -1;  // inclusive range
  int64_t lastSector = -1;
  double dateFrom = kDefaultDateFrom;
  double dateTo = kDefaultDateTo;
  bool includeUndated = true;
  int32_t thumbSize = -1;     // pixel count at or below which a JPEG is a thumbnail
  int32_t thumbSpacing = -1;  // exact pixel count that marks a thumbnail
  // Scan and validate as a rescue does, but write no file: only the report.
  bool reportOnly = false;
  // More formats, and more of each, under the extended rules.
  RuleSet rules = RuleSet::Classic;
};

}  // namespace snapsalvage
