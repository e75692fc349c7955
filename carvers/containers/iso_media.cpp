#include "carvers/containers/iso_media.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "carvers/containers/iso_boxes.h"
#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint32_t kMaxFtypSize = 256;
// The window is compacted once the next header lies this many sectors in.
constexpr int64_t kCompactAfterSectors = 60;

constexpr char kTopLevelBoxes[][5] = {"isom", "free", "uuid", "mdat", "moov", "wide"};

bool IsTopLevelBox(const uint8_t* type) {
  return std::any_of(std::begin(kTopLevelBoxes), std::end(kTopLevelBoxes),
                     [type](const char* name) { return std::memcmp(type, name, 4) == 0; });
}

std::string ExtensionForBrand(const uint8_t* brand) {
  const auto is = [brand](const char* prefix) {
    return std::memcmp(brand, prefix, std::strlen(prefix)) == 0;
  };
  if (is("qt  ")) return ".MOV";
  if (is("3gp") || is("3g2")) return ".3GP";
  if (is("M4A ") || is("M4B ") || is("M4P ")) return ".M4A";
  return ".MP4";
}

// The file's length once its top-level boxes run into a header that is not
// one of them, or -1 when the candidate is rejected. Box interiors are taken
// without reading while two sectors or more of them lie beyond the window;
// those sectors are in the run but not in the window, so `position` (window)
// and `total` (file) advance apart.
int64_t WalkBoxes(SectorRun& run, int64_t ftypSize, Refusal& why) {
  const int64_t sectorSize = run.Context().bytesPerSector;
  const int64_t rangeEnd = (run.Context().rangeLastSector + 1) * sectorSize;
  int64_t position = ftypSize;
  int64_t total = ftypSize;
  for (;;) {
    // Every box so far is whole: a range ending at the next header ends the
    // file rather than losing it.
    switch (LoadWindowTo(run, position + 8)) {
      case WindowLoad::Done:
        break;
      case WindowLoad::RangeEnded:
        return total;
      case WindowLoad::Failed:
        return why = Refusal::Truncated, -1;
    }
    if (!IsTopLevelBox(run.Window().data() + position + 4)) return total;
    uint64_t size = Be32(run.Window().data() + position);
    if (size == 1) {
      // The 64-bit form: the length follows the type.
      switch (LoadWindowTo(run, position + 16)) {
        case WindowLoad::Done:
          break;
        case WindowLoad::RangeEnded:
          return total;
        case WindowLoad::Failed:
          return why = Refusal::Truncated, -1;
      }
      const uint8_t* large = run.Window().data() + position + 8;
      size = Be64(large);
      if (size < 16) return total;
    } else if (size < 8) {
      // 0 ("to the end of the file", a length nobody wrote down) or shorter
      // than a header: nothing tells where the box ends, so the file ends
      // before it, and the walk never stands still.
      return total;
    }
    // A box longer than all the range still offers cannot end in it; this
    // also keeps every sum below in 64 bits.
    const int64_t offered =
        run.Filled() - position + std::max<int64_t>(0, rangeEnd - run.DeviceOffset());
    if (size > static_cast<uint64_t>(offered)) return why = Refusal::TooLarge, -1;
    int64_t end = position + static_cast<int64_t>(size);
    // Skipped sectors must lie wholly inside the box: count what is left of
    // it beyond the window, not the box's own size.
    while (end - run.Filled() >= 2 * sectorSize) {
      if (!run.SkipSector(true)) return why = Refusal::Truncated, -1;
      end -= sectorSize;
    }
    if (LoadWindowTo(run, end) != WindowLoad::Done) return why = Refusal::Truncated, -1;
    position = end;
    total += static_cast<int64_t>(size);
    if (position > kCompactAfterSectors * sectorSize) {
      position = run.CompactWindow(position);
    }
  }
}

FileTypeCode RecogniseIsoMedia(const uint8_t* s) {
  if (s[0] != 0 || s[1] != 0 || std::memcmp(s + 4, "ftyp", 4) != 0) return kNoType;
  if (std::memcmp(s + 8, "3gp", 3) == 0) return Iso3gp;
  if (std::memcmp(s + 8, "mp4", 3) == 0) return IsoMp4;
  return IsoOther;
}

constexpr TypeCodeRole kIsoMediaCodes[] = {
    {IsoMp4, CarveIsoMedia, CarvePass::First},
    {Iso3gp, CarveIsoMedia, CarvePass::First},
    {IsoOther, CarveIsoMedia, CarvePass::First},
};
constexpr const char* kIsoMediaExtensions[] = {".MOV", ".3GP", ".M4A", ".MP4"};

}  // namespace

constinit const FileFormat kIsoMediaFileFormat{
    .name = "ISO media",
    .recognise = RecogniseIsoMedia,
    .leadBytes = std::string_view("\0", 1),
    .codes = kIsoMediaCodes,
    .extensions = kIsoMediaExtensions,
};

CarveResult CarveIsoMedia(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const uint8_t* first = run.Window().data();
  if (RecogniseIsoMedia(first) == kNoType) return CarveResult::Refused(Refusal::Signature);
  const uint32_t ftypSize = static_cast<uint32_t>(Be32(first));
  if (ftypSize >= kMaxFtypSize) return CarveResult::Refused(Refusal::StructureBroken);
  const std::string extension = ExtensionForBrand(first + 8);
  // An "ftyp" size below 8 ends the walk before the first box: no file.
  Refusal why = Refusal::StructureBroken;
  const int64_t length = ftypSize < 8 ? 0 : WalkBoxes(run, ftypSize, why);
  if (length <= 0) return CarveResult::Refused(why);
  run.TrimRun(length);
  run.Commit();
  WriteRescuedRun(context, RescuedFilePath(context, startOffset, extension.c_str()), run.Sectors(),
                  length);
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
