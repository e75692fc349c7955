#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "settings/scan_settings.h"

namespace snapsalvage {

// The DateTimeOriginal of the first APP1 segment of a JPEG stream (starting
// with SOI). True with the value when found and valid; `text` gets the
// trimmed date text whenever one was found.
bool ReadExifShootingTime(std::span<const uint8_t> jpeg, double& value, std::string& text);

// The same from the TIFF structure an EXIF block holds (byte order mark
// first): IFD0, its EXIF IFD, DateTimeOriginal. HEIF pictures keep it so.
bool ReadTiffShootingTime(std::span<const uint8_t> tiff, double& value, std::string& text);
// The same from a TIFF structure whose first IFD is the EXIF IFD itself, as
// Canon's CR3 files keep it.
bool ReadExifIfdShootingTime(std::span<const uint8_t> tiff, double& value, std::string& text);

// The thumbnail (a small JPEG) the first APP1 segment of a JPEG stream
// carries in its second IFD, as cameras write it; empty when there is none
// or it does not lie whole inside the segment.
std::span<const uint8_t> ExifThumbnail(std::span<const uint8_t> jpeg);

// "YYYY:MM:DD HH:MM:SS" (any separators) as a date-time value; false and -1.0
// for a text of another length or an impossible date.
bool ParseExifDateTime(const std::string& text, double& value);

// Whether a photo taken at `time` (negative: no time) is to be written.
bool AcceptShootingTime(const ScanSettings& settings, double time);

}  // namespace snapsalvage
