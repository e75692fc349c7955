#include "carvers/containers/riff.h"

#include <cstring>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxCorelLength = 104857600;  // a drawing is held to 100 MiB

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

// The walk of one carve.
CarveResult WalkRiff(SectorRun& run, bool corel) {
  if (!run.Begin()) return run.NotBegun();
  // A copy: loading further sectors may move the window.
  uint8_t header[12];
  std::memcpy(header, run.Window().data(), sizeof header);
  if (std::memcmp(header, "RIFF", 4) != 0) return CarveResult::Refused(Refusal::Signature);
  const int64_t stated = StatedLength(header);
  if (corel && stated > kMaxCorelLength) return CarveResult::Refused(Refusal::TooLarge);
  // Frames carved earlier as photos may lie inside the stated length.
  run.AllowInnerFilesBefore(stated);
  // Only a drawing's sectors are read, and only to prove them readable.
  const int64_t length = run.TakeStatedLength(
      stated, corel ? SectorRun::StatedBytes::Checked : SectorRun::StatedBytes::Unread);
  if (length < 0) return CarveResult::Refused(Refusal::Truncated);
  ProveChunks(run);
  if (!run.TakeOverProven()) return CarveResult::Refused(Refusal::StructureBroken);
  run.Commit();
  ScanContext& context = run.Context();
  const std::string path = RescuedFilePath(context, run.StartOffset(), RiffExtension(header + 8));
  if (WriteRescuedRun(context, path, run.Sectors(), length) && length < stated)
    MarkTruncated(context, path);
  return CarveResult::Accepted(length);
}

CarveResult CarveRiffFile(ScanContext& context, int64_t startOffset, bool corel) {
  return CarveTakingOver(context, startOffset,
                         [corel](SectorRun& run) { return WalkRiff(run, corel); });
}

constexpr TypeCodeRole kRiffCodes[] = {
    {RiffAvi, CarveRiff, CarvePass::First},        {RiffWave, CarveRiff, CarvePass::First},
    {RiffAcon, CarveRiff, CarvePass::First},       {RiffCdxa, CarveRiff, CarvePass::First},
    {CorelRiff, CarveCorelRiff, CarvePass::First},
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
