#include "carvers/images/gif.h"

#include <cstring>

#include "scan/keep_file.h"
#include "scan/sector_run.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxLength = 104857600;  // an animation is held to 100 MiB
constexpr uint8_t kExtension = 0x21;
constexpr uint8_t kImage = 0x2C;
constexpr uint8_t kTrailer = 0x3B;

FileTypeCode RecogniseGif(const uint8_t* sector) {
  if (std::memcmp(sector, "GIF89a", 6) == 0) return Gif89a;
  if (std::memcmp(sector, "GIF87a", 6) == 0) return Gif87a;
  return kNoType;
}

// Makes the window hold `end` bytes; `why` says what stopped it.
bool Hold(SectorRun& run, int64_t end, Refusal& why) {
  if (end > kMaxLength) return why = Refusal::TooLarge, false;
  if (!run.EnsureBuffered(static_cast<int32_t>(end))) return why = Refusal::Truncated, false;
  return true;
}

// Bytes of a colour table the packed field announces, or 0.
int64_t ColourTable(uint8_t packed) {
  return (packed & 0x80) ? 3 * (int64_t{2} << (packed & 7)) : 0;
}

// Steps over a chain of sub-blocks from `position` to past its terminator.
bool SkipSubBlocks(SectorRun& run, int64_t& position, Refusal& why) {
  for (;;) {
    if (!Hold(run, position + 1, why)) return false;
    const uint8_t size = run.Window()[static_cast<size_t>(position)];
    position += 1 + size;
    if (size == 0) return true;
  }
}

// The file's length, or -1 (`why` says why).
int64_t WalkBlocks(SectorRun& run, Refusal& why) {
  if (!Hold(run, 13, why)) return -1;
  int64_t position = 13 + ColourTable(run.Window()[10]);
  for (;;) {
    if (!Hold(run, position + 1, why)) return -1;
    const uint8_t block = run.Window()[static_cast<size_t>(position)];
    if (block == kTrailer) return position + 1;
    if (block == kExtension) {
      position += 2;  // the introducer and the label
      if (!SkipSubBlocks(run, position, why)) return -1;
    } else if (block == kImage) {
      if (!Hold(run, position + 10, why)) return -1;
      position += 10 + ColourTable(run.Window()[static_cast<size_t>(position + 9)]);
      position += 1;  // the code size
      if (!SkipSubBlocks(run, position, why)) return -1;
    } else {
      return why = Refusal::StructureBroken, -1;
    }
  }
}

constexpr SampleBytes kGif89aStart[] = {{.at = 0, .bytes = "GIF89a"}};
constexpr SampleBytes kGif87aStart[] = {{.at = 0, .bytes = "GIF87a"}};
constexpr TypeCodeRole kGifCodes[] = {
    {.code = Gif89a,
     .carve = CarveGif,
     .pass = CarvePass::First,
     .carvedFrom = RuleSet::Extended,
     .sample = kGif89aStart},
    {.code = Gif87a,
     .carve = CarveGif,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kGif87aStart},
};
constexpr const char* kGifExtensions[] = {".GIF"};

}  // namespace

constinit const FileFormat kGifFileFormat{
    .name = "GIF",
    .recognise = RecogniseGif,
    .leadBytes = "G",
    .codes = kGifCodes,
    .extensions = kGifExtensions,
    .typeBit = kTypeGif,
};

CarveResult CarveGif(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  if (RecogniseGif(run.Window().data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  Refusal why = Refusal::None;
  const int64_t length = WalkBlocks(run, why);
  if (length < 0) return CarveResult::Refused(why);
  // A sector read only to see the trailer's neighbours is given back.
  run.TrimRun(length);
  run.Commit();
  if (!(context.settings.typeMask & kTypeGif))
    return CarveResult::Accepted(length, Verdict::Structure);
  return KeepFile(context, {.place = PlaceOf(run, length),
                            .extension = ".GIF",
                            .proof = Proof::Decoder,
                            .decoder = DecoderKind::Gif});
}

}  // namespace snapsalvage
