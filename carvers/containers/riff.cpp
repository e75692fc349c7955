#include "carvers/containers/riff.h"

#include <cstring>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr int64_t kMaxCorelLength = 104857600;  // a drawing is held to 100 MiB
// Sectors the Corel walk holds in its window before it drops them: the
// progress line counts window sectors and is refreshed every 200.
constexpr int32_t kCorelWindowSectors = 200;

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

// Takes sectors until the run spans `length` bytes or the scan range runs
// out, which only shortens the file. Returns the file's length, or -1 when
// a sector read for checking failed.
int64_t TakeTo(SectorRun& run, int64_t length, bool read) {
  const int64_t sectorSize = run.Context().bytesPerSector;
  int64_t taken = sectorSize;
  while (length > taken) {
    int64_t next = 0;
    if (!run.NextFreeSector(next)) return taken;
    if (read) {
      if (!run.LoadSector(true)) return -1;
      // Only the readability of the sectors matters: the file is read
      // again when it is written, so the window never holds the drawing.
      if (run.Filled() >= kCorelWindowSectors * sectorSize)
        run.DiscardBefore(run.WindowBase() + run.Filled());
    } else if (!run.SkipSector(true)) {
      return taken;
    }
    taken += sectorSize;
  }
  return length;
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
    if (IsFourCc(header) && size > (stretch.content - 1) * s) run.AllowInnerFile(stretch.fileOffset, size);
  }
}

// The walk of one carve; true when the file was kept.
bool WalkRiff(SectorRun& run, bool corel) {
  if (!run.Begin()) return false;
  // A copy: loading further sectors may move the window.
  uint8_t header[12];
  std::memcpy(header, run.Window().data(), sizeof header);
  if (std::memcmp(header, "RIFF", 4) != 0) return false;
  const int64_t stated = StatedLength(header);
  if (corel && stated > kMaxCorelLength) return false;
  // Frames carved earlier as photos may lie inside the stated length.
  run.AllowInnerFilesBefore(stated);
  const int64_t length = TakeTo(run, stated, corel);
  if (length < 0) return false;
  ProveChunks(run);
  if (!run.TakeOverProven()) return false;
  run.Commit();
  ScanContext& context = run.Context();
  const std::string path = RescuedFilePath(context, run.StartOffset(), RiffExtension(header + 8));
  if (WriteRescuedRun(context, path, run.Sectors(), length) && length < stated) MarkTruncated(context, path);
  return true;
}

void CarveRiffFile(ScanContext& context, int64_t startOffset, bool corel) {
  CarveTakingOver(context, startOffset, [corel](SectorRun& run) { return WalkRiff(run, corel); });
}

}  // namespace

void CarveRiff(ScanContext& context, int64_t startOffset) {
  CarveRiffFile(context, startOffset, false);
}

void CarveCorelRiff(ScanContext& context, int64_t startOffset) {
  CarveRiffFile(context, startOffset, true);
}

}  // namespace snapsalvage
