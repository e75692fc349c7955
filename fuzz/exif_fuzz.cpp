// The shooting-time reader on any JPEG-like stream, and the date parser on
// any text.
#include <string>

#include "carvers/images/exif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  double value = 0;
  std::string text;
  snapsalvage::ReadExifShootingTime(std::span<const uint8_t>(data, size), value, text);
  snapsalvage::ParseExifDateTime(std::string(reinterpret_cast<const char*>(data), size), value);
  return 0;
}
