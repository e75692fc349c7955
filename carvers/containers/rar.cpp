#include "carvers/containers/rar.h"

#include <zlib.h>

#include <cstring>

#include "scan/keep_file.h"
#include "scan/run_cursor.h"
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
Walked WalkBlocks(RunCursor& in, Refusal& why) {
  const bool extended = in.Run().Context().settings.rules == RuleSet::Extended;
  const int64_t sectorSize = in.Run().Context().bytesPerSector;
  in.Advance(sizeof kMarker);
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
    const int64_t total = in.Offset();
    if (!in.Need(kBlockHeaderSize)) return broken(Refusal::Truncated);
    const uint8_t* header = in.Data();
    const uint8_t type = header[2];
    const uint32_t flags = Le16(header + 3);
    const int64_t headerSize = Le16(header + 5);
    // 64 bits: a data size near 4 GiB plus the header size must not wrap.
    int64_t length = headerSize;
    if (flags & kDataSizeFollows) {
      if (!in.Need(kLongBlockHeaderSize)) return broken(Refusal::Truncated);
      uint64_t dataSize = Le32(in.Data() + kBlockHeaderSize);
      if (extended && (flags & kHighSizesFollow) && (type == kFileBlock || type == kNewSubBlock) &&
          headerSize >= kFileFieldsSize + 8) {
        if (!in.Need(kFileFieldsSize + 4)) return broken(Refusal::Truncated);
        dataSize |= uint64_t{Le32(in.Data() + kFileFieldsSize)} << 32;
        // The high half makes sizes the range cannot hold: no sum may wrap.
        if (dataSize > static_cast<uint64_t>(in.Reachable())) return broken(Refusal::Truncated);
      }
      length += static_cast<int64_t>(dataSize);
      // A file stored in the archive may have been rescued already: it is
      // this archive's content.
      in.Run().AllowInnerFile(total + headerSize, static_cast<int64_t>(dataSize));
    }
    if (type < kFirstBlockType || type > kEndOfArchive) return broken(Refusal::StructureBroken);
    // Nothing would move the walk on: the same header would be read forever.
    if (length == 0) return broken(Refusal::StructureBroken);
    if (allChecked) {
      // A header is under 64 KiB: it is held whole. A sector of it that
      // cannot be read ends the walk here, as it must once taken.
      if (!in.Need(headerSize)) return broken(Refusal::Truncated);
      allChecked = (total > static_cast<int64_t>(sizeof kMarker) || type == kFirstBlockType) &&
                   BlockHeaderChecks(in.Data(), headerSize);
    }
    const bool blockChecked = allChecked;
    // Packed data is taken unread, but for its last sector's worth.
    if (!in.PassUnread(length, sectorSize)) return broken(Refusal::Truncated);
    if (blockChecked) checkedEnd = in.Offset();
    if (type == kEndOfArchive) return Walked{in.Offset(), allChecked};
    in.ReportProgress();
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
Walked WalkRar5(RunCursor& in, Refusal& why) {
  const int64_t sectorSize = in.Run().Context().bytesPerSector;
  in.Advance(sizeof kRar5Marker);
  for (bool first = true;; first = false) {
    const int64_t total = in.Offset();
    if (!in.Need(kRar5CrcSize + kRar5SizeFieldMax)) return why = Refusal::Truncated, Walked{};
    const uint8_t* p = in.Data() + kRar5CrcSize;
    uint64_t headerSize = 0;
    if (!ReadVint(p, p + kRar5SizeFieldMax, headerSize) || headerSize < 2)
      return why = Refusal::StructureBroken, Walked{};
    const int64_t fieldsAt = p - in.Data();
    const int64_t headerLength = fieldsAt + static_cast<int64_t>(headerSize);
    if (!in.Need(headerLength)) return why = Refusal::Truncated, Walked{};
    const uint8_t* const header = in.Data();
    const uLong crc =
        crc32(0, header + kRar5CrcSize, static_cast<uInt>(headerLength - kRar5CrcSize));
    if (crc != Le32(header)) return why = Refusal::StructureBroken, Walked{};
    p = header + fieldsAt;
    const uint8_t* end = header + headerLength;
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
    if (dataSize > static_cast<uint64_t>(in.Reachable())) return why = Refusal::Truncated, Walked{};
    if (dataSize > 0) in.Run().AllowInnerFile(total + headerLength, static_cast<int64_t>(dataSize));
    const int64_t length = headerLength + static_cast<int64_t>(dataSize);
    // Data areas are taken unread, but for their last sector's worth.
    if (!in.PassUnread(length, sectorSize)) return why = Refusal::Truncated, Walked{};
    if (type == kRar5End) return Walked{in.Offset(), true};
    in.ReportProgress();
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
  RunCursor in(run);
  const FileTypeCode code = RecogniseRar(in.Data());
  if (code == kNoType || (code == Rar5 && !extended))
    return CarveResult::Refused(Refusal::Signature);
  Refusal why = Refusal::None;
  const Walked walked = code == Rar5 ? WalkRar5(in, why) : WalkBlocks(in, why);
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
