#include "carvers/containers/matroska.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"

namespace snapsalvage {

namespace {

constexpr uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr uint32_t kDocType = 0x4282;
constexpr uint32_t kSegment = 0x18538067;
constexpr uint32_t kCluster = 0x1F43B675;
constexpr uint32_t kVoid = 0xEC;
constexpr uint32_t kCrc32 = 0xBF;
// An EBML header is a few dozen bytes; a larger one is not a video's.
constexpr uint64_t kMaxEbmlHeader = 4096;
// The window is compacted once the next element lies this many sectors in.

constexpr uint32_t kSegmentChildren[] = {
    0x114D9B74,  // SeekHead
    0x1549A966,  // Info
    0x1654AE6B,  // Tracks
    kCluster,
    0x1C53BB6B,  // Cues
    0x1043A770,  // Chapters
    0x1254C367,  // Tags
    0x1941A469,  // Attachments
    kVoid,      kCrc32,
};

// What a Cluster of unknown size (a live recording's) may hold; anything
// else ends it.
constexpr uint32_t kClusterChildren[] = {
    0xE7,    // Timestamp
    0xA7,    // Position
    0xAB,    // PrevSize
    0xA3,    // SimpleBlock
    0xA0,    // BlockGroup
    0xAF,    // EncryptedBlock
    0x5854,  // SilentTracks
    kVoid,  kCrc32,
};

template <size_t N>
bool OneOf(uint32_t id, const uint32_t (&ids)[N]) {
  return std::find(std::begin(ids), std::end(ids), id) != std::end(ids);
}

struct ElementHeader {
  uint32_t id = 0;
  int64_t length = 0;  // of the ID and the size
  uint64_t size = 0;   // of the body
  bool unknownSize = false;
};

// The ID (its marker bits kept, as the IDs above are written) and the size
// of the element at `p`, when they lie within `available` bytes.
std::optional<ElementHeader> ReadHeader(const uint8_t* p, int64_t available) {
  if (available < 1) return std::nullopt;
  const int idLength = std::countl_zero(p[0]) + 1;
  if (idLength > 4 || available < idLength + 1) return std::nullopt;
  ElementHeader header;
  for (int i = 0; i < idLength; ++i) header.id = header.id << 8 | p[i];
  const uint8_t first = p[idLength];
  const int sizeLength = std::countl_zero(first) + 1;
  if (sizeLength > 8 || available < idLength + sizeLength) return std::nullopt;
  uint64_t size = first & (0xFFu >> sizeLength);
  for (int i = 1; i < sizeLength; ++i) size = size << 8 | p[idLength + i];
  header.length = idLength + sizeLength;
  header.size = size;
  // Every value bit set: the writer did not know the size.
  header.unknownSize = size == (uint64_t{1} << (7 * sizeLength)) - 1;
  return header;
}

// The DocType of the EBML header at the start of `bytes`, empty when there
// is none within them.
std::string DocType(const uint8_t* bytes, int64_t available) {
  const std::optional<ElementHeader> ebml = ReadHeader(bytes, available);
  if (!ebml || ebml->id != kEbmlHeader || ebml->unknownSize) return {};
  const int64_t end = std::min<int64_t>(
      available, ebml->length + static_cast<int64_t>(std::min(ebml->size, kMaxEbmlHeader)));
  for (int64_t at = ebml->length; at < end;) {
    const std::optional<ElementHeader> child = ReadHeader(bytes + at, end - at);
    if (!child || child->unknownSize ||
        child->size > static_cast<uint64_t>(end - at - child->length))
      return {};
    const auto* body = reinterpret_cast<const char*>(bytes + at + child->length);
    if (child->id == kDocType) return std::string(body, strnlen(body, child->size));
    at += child->length + static_cast<int64_t>(child->size);
  }
  return {};
}

const char* ExtensionFor(const std::string& docType) {
  if (docType == "webm") return ".WEBM";
  if (docType == "matroska") return ".MKV";
  return nullptr;
}

FileTypeCode RecogniseMatroska(const uint8_t* sector) {
  if (sector[0] != 0x1A || sector[1] != 0x45 || sector[2] != 0xDF || sector[3] != 0xA3)
    return kNoType;
  // Other formats are written in EBML too: only these two document types
  // are videos.
  return ExtensionFor(DocType(sector, 512)) ? Matroska : kNoType;
}

// Where a walk ended.
struct WalkEnd {
  int64_t length = -1;  // of the file; -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
};

// The Segment's elements from the cursor's place on, up to `segmentEnd`
// (file offset; -1 when its size is unknown). Bodies are taken without
// reading but for their last sector's worth.
WalkEnd WalkSegment(RunCursor& in, int64_t segmentEnd) {
  SectorRun& run = in.Run();
  const int64_t s = run.Context().bytesPerSector;
  int64_t total = in.Offset();  // the file's bytes walked
  // The range cuts the file short: it keeps what the range holds of it.
  const auto held = [&run, segmentEnd] {
    return WalkEnd{run.ClaimStatedLength(segmentEnd >= 0 ? segmentEnd : INT64_MAX), true};
  };
  bool inCluster = false;  // inside a Cluster of unknown size
  for (;;) {
    if (total == segmentEnd) return {total};
    const WindowLoad load = in.Hold(12);
    if (load == WindowLoad::Failed) return {-1, false, Refusal::Truncated};
    const std::optional<ElementHeader> header = ReadHeader(in.Data(), in.Held());
    // The range ends between two elements: an unknown size may end there,
    // a stated one is cut short.
    if (!header && load == WindowLoad::RangeEnded) return segmentEnd < 0 ? WalkEnd{total} : held();
    if (!header) return segmentEnd < 0 ? WalkEnd{total} : WalkEnd{};
    if (inCluster && !OneOf(header->id, kClusterChildren)) inCluster = false;
    if (!inCluster && !OneOf(header->id, kSegmentChildren))
      return segmentEnd < 0 ? WalkEnd{total} : WalkEnd{};
    if (header->unknownSize) {
      // Only a Cluster is written so by a muxer that cannot seek back; its
      // blocks are walked one by one then.
      if (inCluster || header->id != kCluster) return {};
      inCluster = true;
      in.Advance(header->length);
      total += header->length;
      continue;
    }
    const int64_t offered = in.Reachable();
    if (segmentEnd >= 0 &&
        (total + header->length > segmentEnd ||
         header->size > static_cast<uint64_t>(segmentEnd - total - header->length)))
      return {};
    // Past the real end of a Segment of unknown size lie another file's
    // bytes, where a one-byte ID (Void, CRC-32, SimpleBlock) is no rare
    // sight: a CRC-32 of another size ends the walk, and so does such an
    // element reaching beyond the range. A four-byte ID is no accident: the
    // range cut that element short.
    if (header->id == kCrc32 && header->size != 4)
      return segmentEnd < 0 ? WalkEnd{total} : WalkEnd{};
    if (header->size > static_cast<uint64_t>(offered - header->length))
      return segmentEnd >= 0 || header->id > 0xFFFFFF ? held() : WalkEnd{total};
    const int64_t size = header->length + static_cast<int64_t>(header->size);
    if (!in.PassUnread(size, s))
      return in.RangeEnded() ? held() : WalkEnd{-1, false, Refusal::Truncated};
    total += size;
    in.ReportProgress();
  }
}

// An EBML header naming its DocType.
constexpr SampleBytes kMatroskaStart[] = {{.at = 0,
                                           .bytes = "\x1A\x45\xDF\xA3\x87\x42\x82\x84"
                                                    "webm"}};
constexpr TypeCodeRole kMatroskaCodes[] = {
    {.code = Matroska,
     .carve = CarveMatroska,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kMatroskaStart},
};
constexpr const char* kMatroskaExtensions[] = {".MKV", ".WEBM"};

}  // namespace

constinit const FileFormat kMatroskaFileFormat{
    .name = "Matroska",
    .recognise = RecogniseMatroska,
    .leadBytes = "\x1A",
    .codes = kMatroskaCodes,
    .extensions = kMatroskaExtensions,
};

namespace {

// A file carved earlier that the walk took over is a frame of this video
// (a Motion JPEG frame carved as a photo) when a SimpleBlock or Block header
// whose size holds it ends right before it: the ID, the size, a track number
// and the timestamp and flags.
void ProveBlocks(SectorRun& run) {
  const int64_t s = run.Context().bytesPerSector;
  for (const SectorRun::TakenOverStretch& stretch : run.TakenOver()) {
    uint8_t before[16];
    if (!run.ReadBefore(stretch, before, sizeof before)) continue;
    for (int trackLength = 1; trackLength <= 2; ++trackLength)
      for (int sizeLength = 1; sizeLength <= 8; ++sizeLength) {
        const int at = 16 - 3 - trackLength - sizeLength - 1;
        if (at < 0 || (before[at] != 0xA3 && before[at] != 0xA1)) continue;
        const std::optional<ElementHeader> block = ReadHeader(before + at, 16 - at);
        if (!block || block->length != 1 + sizeLength || block->unknownSize ||
            std::countl_zero(before[at + 1 + sizeLength]) + 1 != trackLength)
          continue;
        const int64_t data = static_cast<int64_t>(block->size) - trackLength - 3;
        if (data > (stretch.content - 1) * s) run.AllowInnerFile(stretch.fileOffset, data);
      }
  }
}

// The walk of one carve.
CarveResult WalkMatroska(SectorRun& run) {
  ScanContext& context = run.Context();
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  const char* extension = ExtensionFor(DocType(in.Data(), in.Held()));
  if (extension == nullptr) return CarveResult::Refused(Refusal::Signature);
  // The DocType was found within the first sector, and the Segment follows
  // the header.
  const std::optional<ElementHeader> ebml = ReadHeader(in.Data(), in.Held());
  if (ebml->size > kMaxEbmlHeader) return CarveResult::Refused(Refusal::StructureBroken);
  const int64_t at = ebml->length + static_cast<int64_t>(ebml->size);
  if (!in.Need(at + 12) && !in.RangeEnded()) return CarveResult::Refused(Refusal::Truncated);
  const std::optional<ElementHeader> segment = ReadHeader(in.Data() + at, in.Held() - at);
  if (!segment) return CarveResult::Refused(Refusal::Truncated);
  if (segment->id != kSegment) return CarveResult::Refused(Refusal::StructureBroken);
  const int64_t bodyAt = at + segment->length;
  // A size beyond what 63 bits hold is no file's.
  if (!segment->unknownSize && segment->size >> 62 != 0)
    return CarveResult::Refused(Refusal::TooLarge);
  const int64_t segmentEnd =
      segment->unknownSize ? -1 : bodyAt + static_cast<int64_t>(segment->size);
  // Frames carved earlier as photos may lie inside the clusters.
  run.AllowInnerFilesBefore(segmentEnd >= 0 ? segmentEnd : INT64_MAX);
  in.Advance(bodyAt);
  const WalkEnd end = WalkSegment(in, segmentEnd);
  if (end.length < 0) return CarveResult::Refused(end.why);
  // A Segment of unknown size that holds nothing is only a header.
  if (end.length <= bodyAt) return CarveResult::Refused(Refusal::StructureBroken);
  ProveBlocks(run);
  if (!run.TakeOverProven()) return CarveResult::Refused(Refusal::StructureBroken);
  run.TrimRun(end.length);
  run.Commit();
  return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                         .extension = extension,
                                         .cutShort = end.cutShort}));
}

}  // namespace

CarveResult CarveMatroska(ScanContext& context, int64_t startOffset) {
  return CarveTakingOver(context, startOffset, WalkMatroska);
}

FoundFile DemuxedMedia(FoundFile file) {
  // A file cut short is not whole: there is nothing for a demux to prove.
  if (file.cutShort || file.place.length > kDemuxedMediaCap) return file;
  file.proof = Proof::Decoder;
  file.decoder = DecoderKind::Media;
  // Handing a file over and reading its packets takes a fraction of a
  // second per hundred megabytes; the time allowed grows with the file all
  // the same, for a slower machine busy with the scan.
  file.decoderSeconds = 10 + static_cast<int>(file.place.length >> 26);
  return file;
}

}  // namespace snapsalvage
