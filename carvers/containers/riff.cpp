#include "carvers/containers/riff.h"

#include <cstring>

#include "carvers/containers/iso_boxes.h"
#include "carvers/containers/matroska.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxCorelLength = 104857600;  // a drawing is held to 100 MiB
constexpr int64_t kChunkHeader = 12;            // "RIFF", the size, the form
// The window is compacted once the next chunk lies this many sectors in.

const char* RiffExtension(const uint8_t* form) {
  if (std::memcmp(form, "AVI ", 4) == 0) return ".AVI";
  if (std::memcmp(form, "WAVE", 4) == 0) return ".WAV";
  if (std::memcmp(form, "ACON", 4) == 0) return ".ANI";
  if (std::memcmp(form, "CDXA", 4) == 0) return ".DAT";
  if (std::memcmp(form, "CDR", 3) == 0) return ".CDR";
  return ".RIF";
}

// The stated length: size + 8 modulo 2^32, so that a size field of
// 0xFFFFFFF8 or more wraps to a length below 8.
int64_t StatedLength(const uint8_t* header) {
  const uint32_t size = Le32(header + 4);
  return static_cast<uint32_t>(size + 8u);
}

bool IsFourCc(const uint8_t* p) {
  for (int i = 0; i < 4; ++i)
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  return true;
}

// A file taken over is a chunk's data (a frame of a video) when the eight
// bytes before it are a chunk header whose size holds it.
void ProveChunks(SectorRun& run) {
  const int64_t s = run.Context().bytesPerSector;
  for (const SectorRun::TakenOverStretch& stretch : run.TakenOver()) {
    uint8_t header[8];
    if (!run.ReadBefore(stretch, header, sizeof header)) continue;
    const int64_t size = Le32(header + 4);
    if (IsFourCc(header) && size > (stretch.content - 1) * s)
      run.AllowInnerFile(stretch.fileOffset, size);
  }
}

FileTypeCode RecogniseRiff(const uint8_t* s) {
  if (std::memcmp(s, "RIFF", 4) != 0) return kNoType;
  const uint8_t* form = s + 8;
  if (std::memcmp(form, "AVI ", 4) == 0) return RiffAvi;
  if (std::memcmp(form, "CDXA", 4) == 0) return RiffCdxa;
  if (std::memcmp(form, "WAVE", 4) == 0) return RiffWave;
  if (std::memcmp(form, "ACON", 4) == 0) return RiffAcon;
  if (std::memcmp(form, "CDR", 3) == 0) return CorelRiff;
  return kNotAFile;
}

// Where the walk over an AVI's chunks ended.
struct ChunksEnd {
  int64_t length = 0;
  bool cutShort = false;
};

// An AVI's first RIFF chunk of `stated` bytes, then every RIFF chunk of form
// "AVIX" that follows the one before it directly (after its pad byte when
// its length is odd): an OpenDML file over 1 GiB goes on in such chunks.
// Each chunk's interior is taken unread; its last sector is read for the
// header after it. A range that ends inside a chunk keeps what it holds of
// it; a sector that cannot be read ends the file with the last whole chunk
// (the first is kept as the classic rules keep it); either cuts it short.
ChunksEnd WalkAviChunks(SectorRun& run, int64_t stated) {
  const int64_t s = run.Context().bytesPerSector;
  RunCursor in(run);
  const auto outcome = [&in](bool done) { return done ? WindowLoad::Done : in.Shortfall(); };
  int64_t total = 0;  // the chunks passed
  int64_t chunk = stated;
  for (;;) {
    // Frames carved earlier as photos may lie inside the chunk.
    run.AllowInnerFilesBefore(total + chunk);
    switch (outcome(in.PassUnread(chunk, s))) {
      case WindowLoad::Done:
        break;
      case WindowLoad::RangeEnded:
        return {run.ClaimStatedLength(total + chunk), true};
      case WindowLoad::Failed:
        return {total > 0 ? total : run.ClaimStatedLength(chunk), true};
    }
    total += chunk;
    const int64_t pad = chunk & 1;
    switch (outcome(in.Need(pad + kChunkHeader))) {
      case WindowLoad::Done:
        break;
      case WindowLoad::RangeEnded:
        return {total, false};
      case WindowLoad::Failed:
        return {total, true};
    }
    const uint8_t* next = in.Data() + pad;
    if (std::memcmp(next, "RIFF", 4) != 0 || std::memcmp(next + 8, "AVIX", 4) != 0)
      return {total, false};
    chunk = StatedLength(next);
    // A size that wrapped below the header states nothing.
    if (chunk < kChunkHeader) return {total, false};
    in.Advance(pad);
    total += pad;
    in.ReportProgress();
  }
}

// The walk of an AVI under the extended rules.
CarveResult WalkAvi(SectorRun& run, int64_t stated) {
  // A stated length that does not hold the form type is no video's.
  if (stated < kChunkHeader) return CarveResult::Refused(Refusal::StructureBroken);
  const ChunksEnd end = WalkAviChunks(run, stated);
  ProveChunks(run);
  if (!run.TakeOverProven()) return CarveResult::Refused(Refusal::StructureBroken);
  run.TrimRun(end.length);
  run.Commit();
  return KeepFile(run.Context(), DemuxedMedia({.place = PlaceOf(run, end.length),
                                               .extension = ".AVI",
                                               .cutShort = end.cutShort}));
}

// The walk of one carve.
CarveResult WalkRiff(SectorRun& run, bool corel) {
  if (!run.Begin()) return run.NotBegun();
  // A copy: loading further sectors may move the window.
  uint8_t header[12];
  std::memcpy(header, run.FirstBytes(), sizeof header);
  if (std::memcmp(header, "RIFF", 4) != 0) return CarveResult::Refused(Refusal::Signature);
  const int64_t stated = StatedLength(header);
  if (corel && stated > kMaxCorelLength) return CarveResult::Refused(Refusal::TooLarge);
  ScanContext& context = run.Context();
  const bool extended = Includes(context.settings.rules, RuleSet::Extended);
  if (extended && std::memcmp(header + 8, "AVI ", 4) == 0) return WalkAvi(run, stated);
  // Frames carved earlier as photos may lie inside the stated length.
  run.AllowInnerFilesBefore(stated);
  // Only a drawing's sectors are read, and only to prove them readable.
  const int64_t length = run.TakeStatedLength(
      stated, corel ? SectorRun::StatedBytes::Checked : SectorRun::StatedBytes::Unread);
  if (length < 0) return CarveResult::Refused(Refusal::Truncated);
  ProveChunks(run);
  if (!run.TakeOverProven()) return CarveResult::Refused(Refusal::StructureBroken);
  run.Commit();
  // A sound the demuxer reads through is proven whole.
  if (extended && std::memcmp(header + 8, "WAVE", 4) == 0)
    return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, length),
                                           .extension = ".WAV",
                                           .cutShort = length < stated}));
  KeepFile(context, {.place = PlaceOf(run, length),
                     .extension = RiffExtension(header + 8),
                     .cutShort = length < stated});
  return CarveResult::Accepted(length);
}

CarveResult CarveRiffFile(ScanContext& context, int64_t startOffset, bool corel) {
  return CarveTakingOver(context, startOffset,
                         [corel](SectorRun& run) { return WalkRiff(run, corel); });
}

// The RIFF header of each form.
constexpr SampleBytes kAviStart[] = {{.at = 0, .bytes = "RIFF"}, {.at = 8, .bytes = "AVI "}};
constexpr SampleBytes kWaveStart[] = {{.at = 0, .bytes = "RIFF"}, {.at = 8, .bytes = "WAVE"}};
constexpr SampleBytes kAconStart[] = {{.at = 0, .bytes = "RIFF"}, {.at = 8, .bytes = "ACON"}};
constexpr SampleBytes kCdxaStart[] = {{.at = 0, .bytes = "RIFF"}, {.at = 8, .bytes = "CDXA"}};
constexpr SampleBytes kCorelStart[] = {{.at = 0, .bytes = "RIFF"}, {.at = 8, .bytes = "CDR9"}};
constexpr TypeCodeRole kRiffCodes[] = {
    {.code = RiffAvi, .carve = CarveRiff, .pass = CarvePass::First, .sample = kAviStart},
    {.code = RiffWave, .carve = CarveRiff, .pass = CarvePass::First, .sample = kWaveStart},
    {.code = RiffAcon, .carve = CarveRiff, .pass = CarvePass::First, .sample = kAconStart},
    {.code = RiffCdxa, .carve = CarveRiff, .pass = CarvePass::First, .sample = kCdxaStart},
    {.code = CorelRiff, .carve = CarveCorelRiff, .pass = CarvePass::First, .sample = kCorelStart},
};
constexpr const char* kRiffExtensions[] = {".AVI", ".WAV", ".ANI", ".DAT", ".CDR"};

}  // namespace

constinit const FileFormat kRiffFileFormat{
    .name = "RIFF",
    .recognise = RecogniseRiff,
    .leadBytes = "R",
    .codes = kRiffCodes,
    .extensions = kRiffExtensions,
};

CarveResult CarveRiff(ScanContext& context, int64_t startOffset) {
  return CarveRiffFile(context, startOffset, false);
}

CarveResult CarveCorelRiff(ScanContext& context, int64_t startOffset) {
  return CarveRiffFile(context, startOffset, true);
}

}  // namespace snapsalvage
