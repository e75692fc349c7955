// The classifier and the directory heuristic on any 512 bytes.
#include <cstring>

#include "carvers/classifier.h"
#include "carvers/containers/mpeg_ps.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t sector[512] = {};
  std::memcpy(sector, data, size < sizeof sector ? size : sizeof sector);
  snapsalvage::ClassifySector(sector);
  snapsalvage::Mpeg1PackScr(sector);
  snapsalvage::Mpeg2PackScr(sector);
  return 0;
}
