// The shooting-time readers on any input: as a JPEG stream, as the TIFF
// structure of an EXIF block (both the IFD0 and the EXIF-IFD-first forms),
// and as a whole HEIF file; and the date parser on any text.
#include <string>

#include "carvers/images/exif.h"
#include "carvers/images/heif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  double value = 0;
  std::string text;
  snapsalvage::ReadExifShootingTime(bytes, value, text);
  snapsalvage::ReadTiffShootingTime(bytes, value, text);
  snapsalvage::ReadExifIfdShootingTime(bytes, value, text);
  snapsalvage::ReadHeifShootingTime(bytes, value);
  snapsalvage::ParseExifDateTime(std::string(reinterpret_cast<const char*>(data), size), value);
  return 0;
}
