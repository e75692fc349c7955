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

void CarveRiffFile(ScanContext& context, int64_t startOffset, bool corel) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return;
  // A copy: loading further sectors may move the window.
  uint8_t header[12];
  std::memcpy(header, run.Window().data(), sizeof header);
  if (std::memcmp(header, "RIFF", 4) != 0) return;
  const int64_t stated = StatedLength(header);
  if (corel && stated > kMaxCorelLength) return;
  const int64_t length = TakeTo(run, stated, corel);
  if (length < 0) return;
  run.Commit();
  const std::string path = RescuedFilePath(context, startOffset, RiffExtension(header + 8));
  if (WriteRescuedRun(context, path, run.Sectors(), length) && length < stated) MarkTruncated(context, path);
}

}  // namespace

void CarveRiff(ScanContext& context, int64_t startOffset) {
  CarveRiffFile(context, startOffset, false);
}

void CarveCorelRiff(ScanContext& context, int64_t startOffset) {
  CarveRiffFile(context, startOffset, true);
}

}  // namespace snapsalvage
