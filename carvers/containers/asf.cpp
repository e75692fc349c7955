#include "carvers/containers/asf.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "scan/rescued_output.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// Stream types named by the Stream Properties Objects.
constexpr uint8_t kVideoMedia[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11,
                                     0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr uint8_t kAudioMedia[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11,
                                     0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr uint8_t kDataObjectFirstByte = 0x36;
constexpr int64_t kObjectHeaderSize = 24;
constexpr int64_t kFileSizeField = 70;

bool Contains(const uint8_t* bytes, int64_t count, const uint8_t (&guid)[16]) {
  const uint8_t* end = bytes + count;
  return std::search(bytes, end, guid, guid + 16) != end;
}

// From the header bytes the walk read, [0, seen): a stream type anywhere in
// them (the Stream Properties Objects may sit inside the Header Extension) is
// enough to call it video; audio only needs the whole header in view.
const char* ExtensionFor(const uint8_t* bytes, int64_t seen) {
  const uint64_t headerSize = Le64(bytes + 16);
  const int64_t count =
      static_cast<int64_t>(std::min<uint64_t>(headerSize, static_cast<uint64_t>(seen)));
  if (Contains(bytes, count, kVideoMedia)) return ".WMV";
  if (headerSize <= static_cast<uint64_t>(seen) && Contains(bytes, count, kAudioMedia))
    return ".WMA";
  return ".ASF";
}

bool InTopLevelFamily(const uint8_t* guid) {
  return std::memcmp(guid + 1, kAsfHeaderObject + 1, 15) == 0 ||
         std::memcmp(guid + 1, kAsfExtendedContentDescription + 1, 15) == 0;
}

FileTypeCode RecogniseAsf(const uint8_t* s) {
  if (std::memcmp(s, kAsfHeaderObject, 16) != 0) return kNoType;
  return std::memcmp(s + 30, kAsfFileProperties, 16) == 0 ? AsfFileProps : AsfOther;
}

constexpr TypeCodeRole kAsfCodes[] = {
    {AsfFileProps, CarveAsfByFileSize, CarvePass::First},
    {AsfOther, CarveAsfObjects, CarvePass::First},
};
constexpr const char* kAsfExtensions[] = {".WMV", ".WMA", ".ASF"};

}  // namespace

constinit const FileFormat kAsfFileFormat{
    .name = "ASF",
    .recognise = RecogniseAsf,
    .leadBytes = "0",
    .codes = kAsfCodes,
    .extensions = kAsfExtensions,
};

CarveResult CarveAsfByFileSize(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const int64_t s = context.bytesPerSector;
  const uint8_t* first = run.Window().data();
  if (std::memcmp(first + 30, kAsfFileProperties, 16) != 0)
    return CarveResult::Refused(Refusal::Signature);
  // Zero (a broadcast or unfinished file) and sizes with the top bit set
  // state no length at all: nothing to lay out, so nothing is kept.
  const int64_t stated = static_cast<int64_t>(Le64(first + kFileSizeField));
  if (stated <= 0) return CarveResult::Refused(Refusal::StructureBroken);
  const std::string path = RescuedFilePath(context, startOffset, ExtensionFor(first, s));
  const int64_t length = run.ClaimStatedLength(stated);
  run.Commit();
  if (WriteRescuedRun(context, path, run.Sectors(), length) && length < stated)
    MarkTruncated(context, path);
  return CarveResult::Accepted(length);
}

CarveResult CarveAsfObjects(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const int64_t s = context.bytesPerSector;
  if (std::memcmp(run.Window().data(), kAsfHeaderObject, 16) != 0)
    return CarveResult::Refused(Refusal::Signature);
  // No object can be larger than what is left of the range after the start.
  const int64_t roomLeft = (context.rangeLastSector + 1) * s - startOffset;
  int64_t position = 0;  // window coordinates
  int64_t length = 0;    // file coordinates: the sizes of the objects passed
  const char* extension = ".ASF";
  for (;;) {
    if (!run.EnsureBuffered(static_cast<int32_t>(position + kObjectHeaderSize)))
      return CarveResult::Refused(Refusal::Truncated);
    const uint8_t* header = run.Window().data() + position;
    if (length != 0 && !InTopLevelFamily(header))
      return CarveResult::Refused(Refusal::StructureBroken);
    const bool dataObject = length != 0 && header[0] == kDataObjectFirstByte;
    // Below 24 bytes the walk would stand still or go back.
    const uint64_t size = Le64(header + 16);
    if (size < static_cast<uint64_t>(kObjectHeaderSize))
      return CarveResult::Refused(Refusal::StructureBroken);
    if (size > static_cast<uint64_t>(roomLeft)) return CarveResult::Refused(Refusal::TooLarge);
    const int64_t end = position + static_cast<int64_t>(size);
    const int64_t held = run.Filled();  // bytes after `held` follow the skipped sectors
    int64_t skipped = 0;
    if (end > held) {
      // Only sectors wholly past what the window holds may be skipped, or the
      // object's end would fall inside them.
      int64_t beyond = end - held;
      for (; beyond >= 2 * s; beyond -= s, ++skipped)
        if (!run.SkipSector(true)) return CarveResult::Refused(Refusal::Truncated);
      if (!run.EnsureBuffered(static_cast<int32_t>(held + beyond)))
        return CarveResult::Refused(Refusal::Truncated);
      position = held + beyond;
    } else {
      position = end;
    }
    if (length == 0)
      extension = ExtensionFor(run.Window().data(), skipped == 0 ? run.Filled() : held);
    length += static_cast<int64_t>(size);
    if (position > 60 * s) {
      position = run.CompactWindow(position);
      run.ReportProgress();
    }
    if (dataObject) break;
  }
  run.Commit();
  WriteRescuedRun(context, RescuedFilePath(context, startOffset, extension), run.Sectors(), length);
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
