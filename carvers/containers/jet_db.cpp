/*
 * Recognises a Jet database by the text "Standard Jet DB" at byte 4 of a sector; its one type code
 * has a sample but no carve function.
 */
#include "carvers/containers/jet_db.h"

#include <cstring>

namespace snapsalvage {

namespace {

// Reads bytes 4 to 18, so the sector must hold at least 19 bytes.
FileTypeCode RecogniseJetDb(const uint8_t* sector) {
  return std::memcmp(sector + 4, "Standard Jet DB", 15) == 0 ? JetDb : kNoType;
}

constexpr SampleBytes kJetDbStart[] = {{.at = 4, .bytes = "Standard Jet DB"}};
constexpr TypeCodeRole kJetDbCodes[] = {{.code = JetDb, .sample = kJetDbStart}};

}  // namespace

constinit const FileFormat kJetDbFileFormat{
    .name = "Jet database",
    .recognise = RecogniseJetDb,
    .codes = kJetDbCodes,
};

}  // namespace snapsalvage
