#include "carvers/containers/rar.h"

#include <cstring>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint8_t kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint8_t kFirstBlockType = 0x73;  // main archive header
constexpr uint8_t kEndOfArchive = 0x7B;
constexpr uint16_t kDataSizeFollows = 0x8000;
constexpr int64_t kBlockHeaderSize = 7;
constexpr int64_t kLongBlockHeaderSize = 11;
// The window is compacted once the next header lies this many sectors in.
constexpr int64_t kCompactAfterSectors = 60;

// The archive's length once its end-of-archive block is passed, or -1 when
// the candidate is rejected. Packed data is taken unread while two sectors or
// more of it lie beyond the window; those sectors are in the run but not in
// the window, so `position` (window) and `total` (file) advance apart.
int64_t WalkBlocks(SectorRun& run, Refusal& why) {
  const int64_t sectorSize = run.Context().bytesPerSector;
  int64_t position = sizeof kMarker;
  int64_t total = sizeof kMarker;
  for (;;) {
    // The window holds a few dozen sectors at most (it is compacted past 60
    // and a block's end lies less than two sectors beyond it), so every need
    // below fits 32 bits.
    if (!run.EnsureBuffered(static_cast<int32_t>(position + kBlockHeaderSize)))
      return why = Refusal::Truncated, -1;
    const uint8_t* header = run.Window().data() + position;
    const uint8_t type = header[2];
    const uint32_t flags = Le16(header + 3);
    // 64 bits: a data size near 4 GiB plus the header size must not wrap.
    int64_t length = Le16(header + 5);
    if (flags & kDataSizeFollows) {
      const int64_t headerSize = length;
      if (!run.EnsureBuffered(static_cast<int32_t>(position + kLongBlockHeaderSize)))
        return why = Refusal::Truncated, -1;
      const int64_t dataSize = Le32(run.Window().data() + position + kBlockHeaderSize);
      length += dataSize;
      // A file stored in the archive may have been rescued already: it is
      // this archive's content.
      run.AllowInnerFile(total + headerSize, dataSize);
    }
    if (type < kFirstBlockType || type > kEndOfArchive) return why = Refusal::StructureBroken, -1;
    // Nothing would move the walk on: the same header would be read forever.
    if (length == 0) return why = Refusal::StructureBroken, -1;
    int64_t end = position + length;
    // Skipped sectors must lie wholly inside the block: count what is left
    // of it beyond the window, not the block's own length.
    while (end - run.Filled() >= 2 * sectorSize) {
      if (!run.SkipSector(true)) return why = Refusal::Truncated, -1;
      end -= sectorSize;
    }
    if (!run.EnsureBuffered(static_cast<int32_t>(end))) return why = Refusal::Truncated, -1;
    position = end;
    total += length;
    if (type == kEndOfArchive) return total;
    if (position > kCompactAfterSectors * sectorSize) {
      position = run.CompactWindow(position);
      run.ReportProgress();
    }
  }
}

FileTypeCode RecogniseRar(const uint8_t* sector) {
  return std::memcmp(sector, kMarker, sizeof kMarker) == 0 ? Rar : kNoType;
}

constexpr TypeCodeRole kRarCodes[] = {{Rar, CarveRar, CarvePass::First}};
constexpr const char* kRarExtensions[] = {".RAR"};

}  // namespace

constinit const FileFormat kRarFileFormat{
    .name = "RAR",
    .recognise = RecogniseRar,
    .leadBytes = "R",
    .codes = kRarCodes,
    .extensions = kRarExtensions,
};

CarveResult CarveRar(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  if (RecogniseRar(run.Window().data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  Refusal why = Refusal::None;
  const int64_t length = WalkBlocks(run, why);
  if (length < 0) return CarveResult::Refused(why);
  // A header shorter than its 7 bytes may have had a sector past the end
  // read to hold it.
  run.TrimRun(length);
  run.Commit();
  WriteRescuedRun(context, RescuedFilePath(context, startOffset, ".RAR"), run.Sectors(), length);
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
