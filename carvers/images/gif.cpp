#include "carvers/images/gif.h"

#include <cstring>

#include "scan/keep_file.h"
#include "scan/run_cursor.h"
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

// Holds the next `bytes` bytes; `why` says what stopped it.
bool Hold(RunCursor& in, int64_t bytes, Refusal& why) {
  if (in.Offset() + bytes > kMaxLength) return why = Refusal::TooLarge, false;
  if (!in.Need(bytes)) return why = Refusal::Truncated, false;
  return true;
}

// Moves past `bytes` bytes, reading them all, to where the next byte must be
// held: a file that would end past its limit is given up before.
bool Step(RunCursor& in, int64_t bytes, Refusal& why) {
  if (in.Offset() + bytes + 1 > kMaxLength) return why = Refusal::TooLarge, false;
  if (!in.PassRead(bytes)) return why = Refusal::Truncated, false;
  return true;
}

// Bytes of a colour table the packed field announces, or 0.
int64_t ColourTable(uint8_t packed) {
  return (packed & 0x80) ? 3 * (int64_t{2} << (packed & 7)) : 0;
}

// Steps over a chain of sub-blocks to past its terminator.
bool SkipSubBlocks(RunCursor& in, Refusal& why) {
  for (;;) {
    if (!Hold(in, 1, why)) return false;
    const uint8_t size = in.Data()[0];
    if (size == 0) {
      in.Advance(1);
      return true;
    }
    if (!Step(in, 1 + size, why)) return false;
  }
}

// The file's length, or -1 (`why` says why).
int64_t WalkBlocks(RunCursor& in, Refusal& why) {
  if (!Hold(in, 13, why)) return -1;
  if (!Step(in, 13 + ColourTable(in.Data()[10]), why)) return -1;
  for (;;) {
    if (!Hold(in, 1, why)) return -1;
    const uint8_t block = in.Data()[0];
    if (block == kTrailer) return in.Offset() + 1;
    if (block == kExtension) {
      if (!Step(in, 2, why) || !SkipSubBlocks(in, why)) return -1;  // the introducer and the label
    } else if (block == kImage) {
      if (!Hold(in, 10, why)) return -1;
      // The descriptor, its colour table and the code size.
      if (!Step(in, 10 + ColourTable(in.Data()[9]) + 1, why) || !SkipSubBlocks(in, why)) return -1;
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
  RunCursor in(run);
  if (RecogniseGif(in.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  Refusal why = Refusal::None;
  const int64_t length = WalkBlocks(in, why);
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
