#include "carvers/images/cr3.h"

#include <cstring>
#include <optional>
#include <string>

#include "carvers/containers/iso_boxes.h"
#include "carvers/images/exif.h"
#include "carvers/images/raw_output.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxLength = 104857600;  // as every raw file, held to 100 MiB

constexpr uint32_t kCr3TopLevelBoxes[] = {FourCc("moov"), FourCc("uuid"), FourCc("mdat"),
                                          FourCc("free"), FourCc("skip")};

// Canon's metadata inside "moov" (the EXIF boxes CMT1 to CMT4, a thumbnail),
// and the top-level box that holds the large preview.
constexpr uint8_t kCanonMetadataUuid[16] = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                            0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};
constexpr uint8_t kPreviewUuid[16] = {0xEA, 0xF4, 0x2B, 0x5E, 0x1C, 0x98, 0x4B, 0x88,
                                      0xB9, 0xFB, 0xB7, 0xDC, 0x40, 0x6E, 0x4D, 0x16};

FileTypeCode RecogniseCanonCr3(const uint8_t* s) {
  return s[0] == 0 && s[1] == 0 && std::memcmp(s + 4, "ftypcrx ", 8) == 0 ? CanonCr3 : kNoType;
}

// The JPEG of the "PRVW" box: after the preview uuid, eight bytes, then the
// box's header, four bytes, a 1, width, height, another 1 (two bytes each)
// and the JPEG's length.
std::span<const uint8_t> PreviewJpeg(std::span<const uint8_t> file, uint64_t from) {
  const std::optional<IsoBox> holder = FindIsoUuidBox(file, from, file.size(), kPreviewUuid);
  if (!holder || holder->end - holder->payload < 8) return {};
  const std::optional<IsoBox> prvw = ReadIsoBox(file, holder->payload + 8, holder->end);
  if (!prvw || prvw->type != FourCc("PRVW") || prvw->end - prvw->payload < 16) return {};
  const uint64_t stated = Be32(&file[prvw->payload + 12]);
  const uint64_t jpeg = prvw->payload + 16;
  if (stated < 4 || stated > prvw->end - jpeg || file[jpeg] != 0xFF || file[jpeg + 1] != 0xD8)
    return {};
  return file.subspan(jpeg, stated);
}

constexpr SampleBytes kCanonCr3Start[] = {{.at = 0,
                                           .bytes = "\x00\x00\x00\x18"
                                                    "ftypcrx "sv}};
constexpr TypeCodeRole kCanonCr3Codes[] = {
    {.code = CanonCr3,
     .carve = CarveCanonCr3,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kCanonCr3Start},
};
constexpr const char* kCanonCr3Extensions[] = {".CR3", ".JPG"};

}  // namespace

constinit const FileFormat kCanonCr3FileFormat{
    .name = "Canon CR3",
    .recognise = RecogniseCanonCr3,
    .leadBytes = std::string_view("\0", 1),
    .codes = kCanonCr3Codes,
    .extensions = kCanonCr3Extensions,
    .typeBit = kTypeRaw,
};

CarveResult CarveCanonCr3(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  // The file is held whole from its first byte, its boxes read in place.
  RunCursor cursor(run);
  const uint8_t* first = cursor.Data();
  if (RecogniseCanonCr3(first) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const uint32_t ftypSize = Be32(first);
  if (ftypSize < 16 || ftypSize > 255) return CarveResult::Refused(Refusal::StructureBroken);
  Refusal why = Refusal::StructureBroken;
  const int64_t length = WalkIsoTopLevel(cursor, ftypSize, kCr3TopLevelBoxes, kMaxLength, why);
  if (length < 0) return CarveResult::Refused(why);
  const std::span<const uint8_t> file(cursor.Data(), static_cast<size_t>(length));
  // Canon's metadata box inside the movie box, and the raw data after it,
  // are what make the file a CR3 rather than a stray header.
  const std::optional<IsoBox> moov = FindIsoBox(file, ftypSize, file.size(), FourCc("moov"));
  const std::optional<IsoBox> canon =
      moov ? FindIsoUuidBox(file, moov->payload, moov->end, kCanonMetadataUuid) : std::nullopt;
  if (!canon || !FindIsoBox(file, moov->end, file.size(), FourCc("mdat")))
    return CarveResult::Refused(Refusal::StructureBroken);
  double time = kNoTime;
  if (const std::optional<IsoBox> cmt2 =
          FindIsoBox(file, canon->payload, canon->end, FourCc("CMT2"))) {
    std::string text;
    if (!ReadExifIfdShootingTime(file.subspan(cmt2->payload, cmt2->end - cmt2->payload), time,
                                 text))
      time = kNoTime;
  }
  run.TrimRun(length);
  run.Commit();
  return KeepRawFile(context, {.file = {.place = PlaceOf(run, length),
                                        .extension = ".CR3",
                                        .shootingTime = time,
                                        .bytes = file},
                               .preview = PreviewJpeg(file, moov->end),
                               .walked = true});
}

}  // namespace snapsalvage
