#include "carvers/containers/mp3.h"

#include <cstring>

namespace snapsalvage {

namespace {

FileTypeCode RecogniseId3Audio(const uint8_t* sector) {
  return std::memcmp(sector, "ID3", 3) == 0 ? Id3Audio : kNoType;
}

constexpr TypeCodeRole kId3AudioCodes[] = {{Id3Audio, nullptr, CarvePass::Recognised}};

}  // namespace

constinit const FileFormat kId3AudioFileFormat{
    .name = "ID3 audio",
    .recognise = RecogniseId3Audio,
    .leadBytes = "I",
    .codes = kId3AudioCodes,
};

}  // namespace snapsalvage
