#include "carvers/containers/rar.h"

#include <zlib.h>

#include <cstring>

#include "scan/keep_file.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

constexpr uint8_t kMarker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
constexpr uint8_t kRar5Marker[8] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00};
constexpr uint8_t kFirstBlockType = 0x73;  // main archive header
constexpr uint8_t kFileBlock = 0x74;
constexpr uint8_t kOldComment = 0x75;
constexpr uint8_t kNewSubBlock = 0x7A;  // laid out as a file block
constexpr uint8_t kEndOfArchive = 0x7B;
constexpr uint16_t kDataSizeFollows = 0x8000;
constexpr uint16_t kHighSizesFollow = 0x0100;  // on file blocks: sizes of 4 GiB and more
constexpr int64_t kBlockHeaderSize = 7;
constexpr int64_t kLongBlockHeaderSize = 11;
// A file block's fixed fields up to its attributes; the high halves of
// its sizes follow them when flagged.
constexpr int64_t kFileFieldsSize = 32;
constexpr int64_t kMainFieldsSize = 13;
constexpr int64_t kOldCommentFieldsSize = 13;
// The window is compacted once the next header lies this many sectors in.
constexpr int64_t kCompactAfterSectors = 60;

// RAR 5 header types and flags.
constexpr uint64_t kRar5Main = 1;
constexpr uint64_t kRar5Encryption = 4;
constexpr uint64_t kRar5End = 5;
constexpr uint64_t kRar5HasExtra = 0x0001;
constexpr uint64_t kRar5HasData = 0x0002;
// The archiver writes a header's size in 3 bytes at most, so a header is
// under 2 MiB: a longer size field is damage, and the window stays small.
constexpr int kRar5SizeFieldMax = 3;
constexpr int64_t kRar5CrcSize = 4;

// Bytes the scan range still holds past the run's device offset: no block
// can end further on than the window's end plus these.
int64_t RangeBytesLeft(SectorRun& run) {
  const ScanContext& context = run.Context();
  const int64_t rangeEnd = (context.rangeLastSector + 1) * int64_t{context.bytesPerSector};
  return rangeEnd > run.DeviceOffset() ? rangeEnd - run.DeviceOffset() : 0;
}

// Moves the walk past a block that begins at `position` (window) and is
// `length` bytes long; the window then holds its end. Packed data is taken unread while two sectors
// or more of it lie beyond the window; those sectors are in the run but not in the window, so the
// window position and the file offset advance apart.
bool PassBlock(SectorRun& run, int64_t& position, int64_t length) {
  const int64_t sectorSize = run.Context().bytesPerSector;
  int64_t end = position + length;
  // Skipped sectors must lie wholly inside the block: count what is left
  // of it beyond the window, not the block's own length.
  while (end - run.Filled() >= 2 * sectorSize) {
    if (!run.SkipSector(true)) return false;
    end -= sectorSize;
  }
  // The window holds a few dozen sectors at most (it is compacted past 60
  // and a block's end lies less than two sectors beyond it), or one header
  // of RAR 5 under 2 MiB, so every need fits 32 bits.
  if (!run.EnsureBuffered(static_cast<int32_t>(end))) return false;
  position = end;
  return true;
}

// Drops the window's front once the walk is far enough in.
void Compact(SectorRun& run, int64_t& position) {
  if (position > kCompactAfterSectors * int64_t{run.Context().bytesPerSector}) {
    position = run.CompactWindow(position);
    run.ReportProgress();
  }
}

// Whether a RAR 1.5-4 block header carries its own check value: the low 16
// bits of the CRC-32 of the header after that field, or, as RAR 2.x writes
// a header that embeds a comment, of its fixed fields (and a file's name).
bool BlockHeaderChecks(const uint8_t* header, int64_t headerSize) {
  if (headerSize < kBlockHeaderSize) return false;
  const uint16_t stored = Le16(header);
  const auto crcOf = [header](int64_t bytes) {
    return static_cast<uint16_t>(crc32(0, header + 2, static_cast<uInt>(bytes - 2)) & 0xFFFF);
  };
  if (crcOf(headerSize) == stored) return true;
  const uint8_t type = header[2];
  int64_t fixed = 0;
  if (type == kFirstBlockType) {
    fixed = kMainFieldsSize;
  } else if (type == kOldComment) {
    fixed = kOldCommentFieldsSize;
  } else if ((type == kFileBlock || type == kNewSubBlock) && headerSize >= kFileFieldsSize) {
    fixed = kFileFieldsSize + Le16(header + 26);
    if (Le16(header + 3) & kHighSizesFollow) fixed += 8;
  }
  return fixed > 0 && fixed < headerSize && crcOf(fixed) == stored;
}

// What a walk found: the archive's length (-1: none) and whether every
// header it passed proved itself by its check value up to an end block.
struct Walked {
  int64_t length = -1;
  bool proved = false;
};

// RAR 1.5-4: blocks up to the end-of-archive block. The extended rules
// also take the high halves of a file's sizes, and keep an archive that
// has no end block (an older archiver's, or a volume cut short) up to its
// last complete block whose header and every one before it checked.
Walked WalkBlocks(SectorRun& run, Refusal& why) {
  const bool extended = run.Context().settings.rules == RuleSet::Extended;
  int64_t position = sizeof kMarker;
  int64_t total = sizeof kMarker;
  // The end of the blocks that checked one after another from the main
  // header on; -1 until that header has.
  int64_t checkedEnd = -1;
  bool allChecked = extended;
  const auto broken = [&](Refusal reason) {
    why = reason;
    if (checkedEnd < 0) return Walked{};
    why = Refusal::None;
    return Walked{checkedEnd, false};
  };
  for (;;) {
    if (!run.EnsureBuffered(static_cast<int32_t>(position + kBlockHeaderSize)))
      return broken(Refusal::Truncated);
    const uint8_t* header = run.Window().data() + position;
    const uint8_t type = header[2];
    const uint32_t flags = Le16(header + 3);
    const int64_t headerSize = Le16(header + 5);
    // 64 bits: a data size near 4 GiB plus the header size must not wrap.
    int64_t length = headerSize;
    if (flags & kDataSizeFollows) {
      if (!run.EnsureBuffered(static_cast<int32_t>(position + kLongBlockHeaderSize)))
        return broken(Refusal::Truncated);
      uint64_t dataSize = Le32(run.Window().data() + position + kBlockHeaderSize);
      if (extended && (flags & kHighSizesFollow) && (type == kFileBlock || type == kNewSubBlock) &&
          headerSize >= kFileFieldsSize + 8) {
        if (!run.EnsureBuffered(static_cast<int32_t>(position + kFileFieldsSize + 4)))
          return broken(Refusal::Truncated);
        dataSize |= uint64_t{Le32(run.Window().data() + position + kFileFieldsSize)} << 32;
        // The high half makes sizes the range cannot hold: no sum may wrap.
        if (dataSize > static_cast<uint64_t>(RangeBytesLeft(run) + run.Filled()))
          return broken(Refusal::Truncated);
      }
      length += static_cast<int64_t>(dataSize);
      // A file stored in the archive may have been rescued already: it is
      // this archive's content.
      run.AllowInnerFile(total + headerSize, static_cast<int64_t>(dataSize));
    }
    if (type < kFirstBlockType || type > kEndOfArchive) return broken(Refusal::StructureBroken);
    // Nothing would move the walk on: the same header would be read forever.
    if (length == 0) return broken(Refusal::StructureBroken);
    if (allChecked) {
      // A header is under 64 KiB: the window holds it whole. A sector of it
      // that cannot be read ends the walk here, as it must once taken.
      if (!run.EnsureBuffered(static_cast<int32_t>(position + headerSize)))
        return broken(Refusal::Truncated);
      allChecked = (total > static_cast<int64_t>(sizeof kMarker) || type == kFirstBlockType) &&
                   BlockHeaderChecks(run.Window().data() + position, headerSize);
    }
    const bool blockChecked = allChecked;
    if (!PassBlock(run, position, length)) return broken(Refusal::Truncated);
    total += length;
    if (blockChecked) checkedEnd = total;
    if (type == kEndOfArchive) return Walked{total, allChecked};
    Compact(run, position);
  }
}

// Reads a RAR 5 variable-length integer (7 bits a byte, low first) of at
// most `limit` bytes; false when it runs on or needs more than 63 bits (nine
// bytes), so that every value fits int64_t.
bool ReadVint(const uint8_t*& p, const uint8_t* limit, uint64_t& value) {
  value = 0;
  for (int shift = 0; p < limit && shift < 63; shift += 7) {
    const uint8_t byte = *p++;
    value |= uint64_t{byte & 0x7Fu} << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

// RAR 5: headers of variable-length fields, each behind its CRC-32, their
// data areas taken unread, up to the end-of-archive header. Every header
// must check: the next one is found only through this one's sizes.
Walked WalkRar5(SectorRun& run, Refusal& why) {
  int64_t position = sizeof kRar5Marker;
  int64_t total = sizeof kRar5Marker;
  for (bool first = true;; first = false) {
    const int64_t sizeAt = position + kRar5CrcSize;
    if (!run.EnsureBuffered(static_cast<int32_t>(sizeAt + kRar5SizeFieldMax)))
      return why = Refusal::Truncated, Walked{};
    const uint8_t* p = run.Window().data() + sizeAt;
    uint64_t headerSize = 0;
    if (!ReadVint(p, p + kRar5SizeFieldMax, headerSize) || headerSize < 2)
      return why = Refusal::StructureBroken, Walked{};
    const int64_t fieldsAt = sizeAt + (p - (run.Window().data() + sizeAt));
    const int64_t headerEnd = fieldsAt + static_cast<int64_t>(headerSize);
    if (!run.EnsureBuffered(static_cast<int32_t>(headerEnd)))
      return why = Refusal::Truncated, Walked{};
    const uint8_t* window = run.Window().data();
    const uLong crc = crc32(0, window + sizeAt, static_cast<uInt>(headerEnd - sizeAt));
    if (crc != Le32(window + position)) return why = Refusal::StructureBroken, Walked{};
    p = window + fieldsAt;
    const uint8_t* end = window + headerEnd;
    uint64_t type = 0, flags = 0, extraSize = 0, dataSize = 0;
    if (!ReadVint(p, end, type) || !ReadVint(p, end, flags) ||
        ((flags & kRar5HasExtra) && !ReadVint(p, end, extraSize)) ||
        ((flags & kRar5HasData) && !ReadVint(p, end, dataSize)) ||
        extraSize > static_cast<uint64_t>(end - p))
      return why = Refusal::StructureBroken, Walked{};
    // The main header comes first. Behind an encryption header every
    // header is encrypted: without the password no length can be told.
    if ((first && type != kRar5Main) || type == kRar5Encryption)
      return why = Refusal::StructureBroken, Walked{};
    const int64_t headerLength = headerEnd - position;
    if (dataSize > static_cast<uint64_t>(RangeBytesLeft(run) + run.Filled()))
      return why = Refusal::Truncated, Walked{};
    if (dataSize > 0) run.AllowInnerFile(total + headerLength, static_cast<int64_t>(dataSize));
    const int64_t length = headerLength + static_cast<int64_t>(dataSize);
    if (!PassBlock(run, position, length)) return why = Refusal::Truncated, Walked{};
    total += length;
    if (type == kRar5End) return Walked{total, true};
    Compact(run, position);
  }
}

FileTypeCode RecogniseRar(const uint8_t* sector) {
  if (std::memcmp(sector, kMarker, sizeof kMarker) == 0) return Rar;
  return std::memcmp(sector, kRar5Marker, sizeof kRar5Marker) == 0 ? Rar5 : kNoType;
}

constexpr SampleBytes kRar4Start[] = {{.at = 0, .bytes = "Rar!\x1A\x07\x00"sv}};
constexpr SampleBytes kRar5Start[] = {{.at = 0, .bytes = "Rar!\x1A\x07\x01\x00"sv}};
constexpr TypeCodeRole kRarCodes[] = {
    {.code = Rar, .carve = CarveRar, .pass = CarvePass::First, .sample = kRar4Start},
    {.code = Rar5,
     .carve = CarveRar,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .before = kNoType,
     .sample = kRar5Start},
};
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
  const bool extended = context.settings.rules == RuleSet::Extended;
  const FileTypeCode code = RecogniseRar(run.Window().data());
  if (code == kNoType || (code == Rar5 && !extended))
    return CarveResult::Refused(Refusal::Signature);
  Refusal why = Refusal::None;
  const Walked walked = code == Rar5 ? WalkRar5(run, why) : WalkBlocks(run, why);
  if (walked.length < 0) return CarveResult::Refused(why);
  // A header shorter than its 7 bytes may have had a sector past the end
  // read to hold it; a walk that broke may have taken sectors past the
  // last block that checked.
  run.TrimRun(walked.length);
  run.Commit();
  KeepFile(context, {.place = PlaceOf(run, walked.length), .extension = ".RAR"});
  if (!extended) return CarveResult::Accepted(walked.length);
  // Nothing is unpacked: headers that check prove the archive's structure,
  // not its contents, so the verdict is structure either way.
  return CarveResult::Accepted(walked.length, Verdict::Structure);
}

}  // namespace snapsalvage
