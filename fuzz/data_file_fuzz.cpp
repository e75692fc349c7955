// The data-file loader on any bytes, compressed or not.
#include <zlib.h>

#include "settings/data_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  snapsalvage::DataFileValues values;
  snapsalvage::ParseDataFile(std::vector<uint8_t>(data, data + size), values);
  // The same bytes as the inflated content, so the string walk is reached.
  uLongf packedSize = compressBound(size);
  std::vector<uint8_t> packed(packedSize);
  if (compress(packed.data(), &packedSize, data, size) == Z_OK) {
    packed.resize(packedSize);
    snapsalvage::ParseDataFile(packed, values);
  }
  return 0;
}
