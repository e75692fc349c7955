#include "carvers/containers/seven_zip.h"

#include <cstring>
#include <limits>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// Signature and format version 0.3, the only version accepted.
constexpr uint8_t kSignature[8] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, 0x03};
constexpr uint64_t kStartHeaderSize = 32;
constexpr uint64_t kMaxLength = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// 32 + next-header offset + next-header size, or -1 when the exact sum
// reaches 2^63: only a damaged start header states that, and it tells no
// length at all.
int64_t StatedLength(const uint8_t* header) {
  const uint64_t offset = Le64(header + 12);
  const uint64_t size = Le64(header + 20);
  if (offset > kMaxLength - kStartHeaderSize || size > kMaxLength - kStartHeaderSize - offset)
    return -1;
  return static_cast<int64_t>(kStartHeaderSize + offset + size);
}

FileTypeCode RecogniseSevenZip(const uint8_t* sector) {
  return std::memcmp(sector, kSignature, sizeof kSignature) == 0 ? SevenZip : kNoType;
}

constexpr TypeCodeRole kSevenZipCodes[] = {{SevenZip, Carve7z, CarvePass::First}};
constexpr const char* kSevenZipExtensions[] = {".7Z"};

}  // namespace

constinit const FileFormat kSevenZipFileFormat{
    .name = "7z",
    .recognise = RecogniseSevenZip,
    .leadBytes = "7",
    .codes = kSevenZipCodes,
    .extensions = kSevenZipExtensions,
};

CarveResult Carve7z(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const uint8_t* header = run.Window().data();
  if (RecogniseSevenZip(header) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const int64_t stated = StatedLength(header);
  if (stated < 0) return CarveResult::Refused(Refusal::StructureBroken);
  const int64_t length = run.ClaimStatedLength(stated);
  run.Commit();
  const std::string path = RescuedFilePath(context, startOffset, ".7Z");
  if (WriteRescuedRun(context, path, run.Sectors(), length) && length < stated)
    MarkTruncated(context, path);
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
