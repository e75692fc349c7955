#include "carvers/images/gif.h"

#include <cstring>

#include "settings/scan_settings.h"

namespace snapsalvage {

namespace {

FileTypeCode RecogniseGif(const uint8_t* sector) {
  return std::memcmp(sector, "GIF89a", 6) == 0 ? Gif89a : kNoType;
}

constexpr TypeCodeRole kGifCodes[] = {{Gif89a, nullptr, CarvePass::Recognised}};

}  // namespace

constinit const FileFormat kGifFileFormat{
    .name = "GIF",
    .recognise = RecogniseGif,
    .leadBytes = "G",
    .codes = kGifCodes,
    .typeBit = kTypeGif,
};

}  // namespace snapsalvage
