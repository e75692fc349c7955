#include "carvers/images/webp.h"

#include <cstring>
#include <span>

#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"
#include "validator/picture_bounds.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxLength = 104857600;  // a picture is held to 100 MiB

FileTypeCode RecogniseWebp(const uint8_t* sector) {
  return std::memcmp(sector, "RIFF", 4) == 0 && std::memcmp(sector + 8, "WEBP", 4) == 0 ? RiffWebp
                                                                                        : kNoType;
}

// The canvas the first chunk states, from the extended header or the
// frame header of a lossy or lossless stream; false when it states none.
bool CanvasOf(std::span<const uint8_t> file, uint64_t& width, uint64_t& height) {
  if (file.size() < 32) return false;
  const uint8_t* chunk = file.data() + 12;
  const uint8_t* body = chunk + 8;
  if (std::memcmp(chunk, "VP8X", 4) == 0) {
    width = uint64_t{Le32(body + 4) & 0xFFFFFF} + 1;
    height = uint64_t{Le32(body + 7) & 0xFFFFFF} + 1;
    return true;
  }
  if (std::memcmp(chunk, "VP8L", 4) == 0 && body[0] == 0x2F) {
    const uint32_t bits = Le32(body + 1);
    width = (bits & 0x3FFF) + 1;
    height = (bits >> 14 & 0x3FFF) + 1;
    return true;
  }
  if (std::memcmp(chunk, "VP8 ", 4) == 0 && body[3] == 0x9D && body[4] == 0x01 && body[5] == 0x2A) {
    width = Le16(body + 6) & 0x3FFF;
    height = Le16(body + 8) & 0x3FFF;
    return true;
  }
  return false;
}

// Under the classic rules a RIFF start of an unknown form ends the search:
// so does a WebP start, until the extended rules know it.
constexpr SampleBytes kWebpStart[] = {{.at = 0, .bytes = "RIFF"}, {.at = 8, .bytes = "WEBP"}};
constexpr TypeCodeRole kWebpCodes[] = {
    {.code = RiffWebp,
     .carve = CarveWebp,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .before = kNotAFile,
     .sample = kWebpStart},
};
constexpr const char* kWebpExtensions[] = {".WEBP"};

}  // namespace

constinit const FileFormat kWebpFileFormat{
    .name = "WebP",
    .recognise = RecogniseWebp,
    .leadBytes = "R",
    .codes = kWebpCodes,
    .extensions = kWebpExtensions,
    .typeBit = kTypeWebp,
};

CarveResult CarveWebp(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor cursor(run);
  if (RecogniseWebp(cursor.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  // The RIFF size counts what follows its own field; an odd one is padded.
  const int64_t stated = int64_t{Le32(cursor.Data() + 4)} + 8;
  if (stated < 20) return CarveResult::Refused(Refusal::StructureBroken);
  if (stated > kMaxLength) return CarveResult::Refused(Refusal::TooLarge);
  // The picture is held whole for its canvas check; a picture cut short
  // does not decode: there is nothing to prove.
  if (!cursor.Need(stated)) return CarveResult::Refused(Refusal::Truncated);
  const int64_t length = stated;
  const std::span<const uint8_t> bytes(cursor.Data(), static_cast<size_t>(length));
  // A lossless stream states 16383 x 16383 in a few dozen bytes: its decode
  // would draw a gigabyte to prove nothing.
  uint64_t width = 0, height = 0;
  if (CanvasOf(bytes, width, height) && !HoldsStatedPicture(width, height, length))
    return CarveResult::Refused(Refusal::TooLarge);
  run.TrimRun(length);
  run.Commit();
  if (!(context.settings.typeMask & kTypeWebp))
    return CarveResult::Accepted(length, Verdict::Structure);
  return KeepFile(context, {.place = PlaceOf(run, length),
                            .extension = ".WEBP",
                            .proof = Proof::Decoder,
                            .decoder = DecoderKind::Webp});
}

}  // namespace snapsalvage
