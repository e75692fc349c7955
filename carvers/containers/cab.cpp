/*
 * Carves a cabinet file by checking for "MSCF" in its first sector, then reading the size stated
 * in the header. That many bytes are claimed over the run of free sectors, the run is committed,
 * and the file is kept, marked cut short when the claim falls below the stated size.
 */
#include "carvers/containers/cab.h"

#include <cstring>

#include "scan/keep_file.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

FileTypeCode RecogniseCab(const uint8_t* sector) {
  return std::memcmp(sector, "MSCF", 4) == 0 ? Cab : kNoType;
}

constexpr SampleBytes kCabStart[] = {{.at = 0, .bytes = "MSCF"}};
constexpr TypeCodeRole kCabCodes[] = {
    {.code = Cab, .carve = CarveCab, .pass = CarvePass::First, .sample = kCabStart},
};
constexpr const char* kCabExtensions[] = {".CAB"};

}  // namespace

constinit const FileFormat kCabFileFormat{
    .name = "CAB",
    .recognise = RecogniseCab,
    .leadBytes = "M",
    .codes = kCabCodes,
    .extensions = kCabExtensions,
};

CarveResult CarveCab(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const uint8_t* header = run.FirstBytes();
  if (RecogniseCab(header) == kNoType) return CarveResult::Refused(Refusal::Signature);
  // The stated size is read as a little-endian 32-bit value at byte 8 of the header.
  const int64_t stated = Le32(header + 8);
  const int64_t length = run.ClaimStatedLength(stated);
  run.Commit();
  KeepFile(context,
           {.place = PlaceOf(run, length), .extension = ".CAB", .cutShort = length < stated});
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
