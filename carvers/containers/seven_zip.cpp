#include "carvers/containers/seven_zip.h"

#include <zlib.h>

#include <cstring>
#include <limits>

#include "scan/keep_file.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// The signature, then the format version: major 0, and a minor that the
// classic rules take only as 3.
constexpr uint8_t kSignature[6] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
constexpr uint8_t kMajorVersion = 0;
constexpr uint8_t kClassicMinorVersion = 3;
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

// The start header's CRC-32 covers the next header's offset, size and CRC.
bool StartHeaderChecks(const uint8_t* header) {
  return crc32(0, header + 12, 20) == Le32(header + 8);
}

FileTypeCode RecogniseSevenZip(const uint8_t* sector) {
  if (std::memcmp(sector, kSignature, sizeof kSignature) != 0 || sector[6] != kMajorVersion)
    return kNoType;
  return sector[7] == kClassicMinorVersion ? SevenZip : SevenZipAnyVersion;
}

constexpr SampleBytes kVersion3Start[] = {{.at = 0, .bytes = "7z\xBC\xAF\x27\x1C\x00\x03"sv}};
constexpr SampleBytes kVersion4Start[] = {{.at = 0, .bytes = "7z\xBC\xAF\x27\x1C\x00\x04"sv}};
constexpr TypeCodeRole kSevenZipCodes[] = {
    {.code = SevenZip, .carve = Carve7z, .pass = CarvePass::First, .sample = kVersion3Start},
    {.code = SevenZipAnyVersion,
     .carve = Carve7z,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .before = kNoType,
     .sample = kVersion4Start},
};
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
  const uint8_t* header = run.FirstBytes();
  const bool extended = context.settings.rules == RuleSet::Extended;
  const FileTypeCode code = RecogniseSevenZip(header);
  if (code == kNoType || (code == SevenZipAnyVersion && !extended))
    return CarveResult::Refused(Refusal::Signature);
  const int64_t stated = StatedLength(header);
  if (stated < 0) return CarveResult::Refused(Refusal::StructureBroken);
  if (!extended) {
    const int64_t length = run.ClaimStatedLength(stated);
    run.Commit();
    KeepFile(context,
             {.place = PlaceOf(run, length), .extension = ".7Z", .cutShort = length < stated});
    return CarveResult::Accepted(length);
  }
  // A start header that does not check states a length nothing proves.
  // The classic rules keep a version 0.3 archive all the same, and so do
  // these, with the verdict structure; any other version is refused.
  const bool startChecks = StartHeaderChecks(header);
  if (!startChecks && code != SevenZip) return CarveResult::Refused(Refusal::StructureBroken);
  // Nothing is unpacked, and the next header is not read: whether it checks
  // or not, the start header proved the length and the archive's structure,
  // not its contents, so the verdict is structure either way.
  const int64_t length = run.ClaimStatedLength(stated);
  run.Commit();
  return KeepFile(context,
                  {.place = PlaceOf(run, length), .extension = ".7Z", .cutShort = length < stated});
}

}  // namespace snapsalvage
