#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "scan/scan_context.h"

namespace snapsalvage {

// Eight capital letters: the start offset divided by 512 in base 26 (A = 0),
// whatever the sector size; offsets of 26^8 * 512 bytes and more wrap.
std::string RescuedFileName(int64_t startOffset);

// Output folder + name + extension.
std::string RescuedFilePath(const ScanContext& context, int64_t startOffset, const char* extension);

// Creates (or replaces) a rescued file with bytes held in memory and counts
// it unless told not to. A file that cannot be written completely is removed
// and reported false; a path that names the source itself is refused.
bool WriteRescuedFile(ScanContext& context, const std::string& path,
                      std::span<const uint8_t> content, bool count = true);

// The same with the content read again from the source: the run's sectors in
// order, the last one cut so that the file is exactly `length` bytes.
bool WriteRescuedRun(ScanContext& context, const std::string& path,
                     const std::vector<int64_t>& sectors, int64_t length, bool count = true);

// Sets an existing file's modification time to a shooting time, stored the
// way FAT stores it: local time, two-second steps, years 1980 to 2099 only.
void StampFileTime(const std::string& path, double dateTime);

// done / total as "33.33%"; total must be greater than 0.
std::string PercentText(int64_t done, int64_t total);

}  // namespace snapsalvage
