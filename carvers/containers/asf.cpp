#include "carvers/containers/asf.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "carvers/containers/matroska.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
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
// The File Properties Object's packet sizes, in the first sector.
constexpr int64_t kMinPacketSizeField = 122;
constexpr int64_t kMaxPacketSizeField = 126;
// The Data Object's own header: the object header, the file's ID and the
// Total Data Packets (at 40), two reserved bytes.
constexpr int64_t kDataObjectHeader = 50;
constexpr int64_t kTotalPacketsField = 40;
// A header up to this many sectors is read whole to name the file.
constexpr int64_t kWholeHeaderSectors = 60;

constexpr uint8_t kDataObject[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                     0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
// The objects that may follow the Data Object: Simple Index, Index, Media
// Object Index, Timecode Index.
constexpr uint8_t kIndexObjects[][16] = {
    {0x90, 0x08, 0x00, 0x33, 0xB1, 0xE5, 0xCF, 0x11, 0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49,
     0xCB},
    {0xD3, 0x29, 0xE2, 0xD6, 0xDA, 0x35, 0xD1, 0x11, 0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49,
     0xBE},
    {0xF8, 0x03, 0xB1, 0xFE, 0xAD, 0x12, 0x64, 0x4C, 0x84, 0x0F, 0x2A, 0x1D, 0x2F, 0x7A, 0xD4,
     0x8C},
    {0xD0, 0x3F, 0xB7, 0x3C, 0x4A, 0x0C, 0x03, 0x48, 0x95, 0x3D, 0xED, 0xF7, 0xB6, 0x22, 0x8F,
     0x0C},
};
// A stream written for MMS delivery (ffmpeg's to a pipe) ends with this
// twelve-byte "end of stream" chunk: "$E", its length 8, a sequence
// number, two bytes, and its length again.
constexpr int64_t kEndOfStreamChunk = 12;
// The longest payload parsing information of a data packet: error
// correction (3), two flag bytes, three lengths of up to four bytes, the
// send time and the duration.
constexpr int64_t kPacketHeaderMax = 23;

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

bool IsIndexObject(const uint8_t* guid) {
  return std::any_of(
      std::begin(kIndexObjects), std::end(kIndexObjects),
      [guid](const uint8_t(&index)[16]) { return std::memcmp(guid, index, 16) == 0; });
}

bool IsEndOfStreamChunk(const uint8_t* p) {
  return p[0] == '$' && p[1] == 'E' && Le16(p + 2) == 8 && Le16(p + 10) == 8;
}

// The bytes a length type of a packet's flags stands for: none, 1, 2, 4.
int64_t FieldBytes(uint8_t type) {
  return type == 3 ? 4 : type;
}

// Whether a data packet of `packetSize` bytes starts at `p` (its first
// kPacketHeaderMax bytes at hand): its error correction as the first
// packet's (`withCorrection`), the reserved bits clear, the stream number
// field one byte as it must be, and the lengths it states within the
// packet.
bool IsDataPacket(const uint8_t* p, int64_t packetSize, bool withCorrection) {
  const bool corrected = (p[0] & 0x80) != 0;
  if (corrected != withCorrection) return false;
  // Two bytes of error correction data, of type 0, nothing opaque.
  if (corrected && p[0] != 0x82) return false;
  const uint8_t* flags = p + (corrected ? 3 : 0);
  const uint8_t lengthTypes = flags[0];
  const uint8_t properties = flags[1];
  if ((lengthTypes & 0x80) != 0 || properties >> 6 != 1) return false;
  const uint8_t* field = flags + 2;
  const auto read = [&field](int64_t bytes) {
    uint32_t value = 0;
    for (int64_t i = bytes - 1; i >= 0; --i) value = value << 8 | field[i];
    field += bytes;
    return value;
  };
  const uint32_t packetLength = read(FieldBytes(lengthTypes >> 5 & 3));
  read(FieldBytes(lengthTypes >> 1 & 3));  // the sequence
  const uint32_t padding = read(FieldBytes(lengthTypes >> 3 & 3));
  const int64_t header = field + 6 - p;  // the send time and the duration follow
  return packetLength <= packetSize && padding <= packetSize - header;
}

FileTypeCode RecogniseAsf(const uint8_t* s) {
  if (std::memcmp(s, kAsfHeaderObject, 16) != 0) return kNoType;
  return std::memcmp(s + 30, kAsfFileProperties, 16) == 0 ? AsfFileProps : AsfOther;
}

// The header object's GUID, then the file properties object's as its first
// child.
constexpr std::string_view kHeaderGuid =
    "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C"sv;
constexpr SampleBytes kFilePropertiesStart[] = {
    {.at = 0, .bytes = kHeaderGuid},
    {.at = 30, .bytes = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65"sv},
};
constexpr SampleBytes kHeaderStart[] = {{.at = 0, .bytes = kHeaderGuid}};
constexpr TypeCodeRole kAsfCodes[] = {
    {.code = AsfFileProps,
     .carve = CarveAsfByFileSize,
     .pass = CarvePass::First,
     .sample = kFilePropertiesStart},
    {.code = AsfOther, .carve = CarveAsfObjects, .pass = CarvePass::First, .sample = kHeaderStart},
};
constexpr const char* kAsfExtensions[] = {".WMV", ".WMA", ".ASF"};

// Where a walk ended.
struct WalkEnd {
  int64_t length = -1;  // of the file; -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
};

WalkEnd Refused(Refusal why) {
  return {-1, false, why};
}

// The walk of a streamed file, whose File Properties state no File Size:
// the Header Object, the Data Object, then the index objects after it and
// an end-of-stream chunk. Sectors wholly inside an object or a packet are
// taken unread.
class StreamWalk {
 public:
  explicit StreamWalk(RunCursor& in)
      : in_(in),
        run_(in.Run()),
        s_(run_.Context().bytesPerSector),
        roomLeft_((run_.Context().rangeLastSector + 1) * s_ - run_.StartOffset()) {}

  WalkEnd Walk(const char*& extension) {
    const uint8_t* first = in_.Data();
    const uint64_t headerSize = Le64(first + 16);
    // Packets of one size, as every writer makes them: the walk steps from
    // one to the next by it.
    const uint32_t minPacket = Le32(first + kMinPacketSizeField);
    packetSize_ = minPacket == Le32(first + kMaxPacketSizeField) ? minPacket : 0;
    if (headerSize < static_cast<uint64_t>(kMaxPacketSizeField + 4) ||
        headerSize > static_cast<uint64_t>(roomLeft_))
      return Refused(Refusal::StructureBroken);
    // A header of a few dozen sectors is read whole, to name the file by
    // every stream it declares; a longer one (cover art) by its start.
    const bool readWhole = static_cast<int64_t>(headerSize) <= kWholeHeaderSectors * s_;
    if (!readWhole) extension = ExtensionFor(first, s_);
    if (readWhole) {
      if (Load(static_cast<int64_t>(headerSize)) != WindowLoad::Done)
        return Refused(Refusal::Truncated);
      extension = ExtensionFor(in_.Data(), in_.Held());
    }
    if (Pass(static_cast<int64_t>(headerSize)) != WindowLoad::Done)
      return Refused(Refusal::Truncated);
    if (Load(kDataObjectHeader) != WindowLoad::Done) return Refused(Refusal::Truncated);
    if (std::memcmp(Here(), kDataObject, 16) != 0) return Refused(Refusal::StructureBroken);
    const int64_t data = StatedDataLength(Le64(Here() + 16), Le64(Here() + kTotalPacketsField));
    if (data > 0) {
      switch (Pass(data)) {
        case WindowLoad::Done:
          break;
        case WindowLoad::RangeEnded:
          return CutShort(static_cast<uint64_t>(data));
        case WindowLoad::Failed:
          return Refused(Refusal::Truncated);
      }
    } else if (const std::optional<WalkEnd> end = WalkPackets()) {
      return *end;
    }
    return WalkIndexes();
  }

 private:
  const uint8_t* Here() { return in_.Data(); }

  // Holds `bytes` bytes from the walk's place on.
  WindowLoad Load(int64_t bytes) { return in_.Hold(bytes); }

  // Moves the walk past `bytes` bytes of the file, read only in the sectors
  // that hold their end. One that falls short leaves the walk's length where
  // it stood.
  WindowLoad Pass(int64_t bytes) {
    if (!in_.PassUnread(bytes, s_)) return in_.Shortfall();
    total_ += bytes;
    in_.ReportProgress();
    return WindowLoad::Done;
  }

  // The range ends inside the object of `size` bytes that starts here: the
  // file keeps what the range holds of it, cut short.
  WalkEnd CutShort(uint64_t size) {
    const int64_t end = size > static_cast<uint64_t>(INT64_MAX - total_)
                            ? INT64_MAX
                            : total_ + static_cast<int64_t>(size);
    return {run_.ClaimStatedLength(end), true, Refusal::None};
  }

  // The file ends where the walk stands.
  WalkEnd Ended(bool cutShort) const { return {total_, cutShort, Refusal::None}; }

  // The Data Object's length by its size, or else by its Total Data Packets
  // of the one size; 0 when neither holds a packet (a stream that never went
  // back to write them leaves 0, or the size of the object's own header).
  int64_t StatedDataLength(uint64_t size, uint64_t packets) const {
    const int64_t room = roomLeft_ - total_;
    if (size > static_cast<uint64_t>(kDataObjectHeader) && size <= static_cast<uint64_t>(room) &&
        (packetSize_ == 0 || (size - kDataObjectHeader) % packetSize_ == 0))
      return static_cast<int64_t>(size);
    if (packetSize_ > 0 && packets > 0 && room > kDataObjectHeader &&
        packets <= static_cast<uint64_t>((room - kDataObjectHeader) / packetSize_))
      return kDataObjectHeader + static_cast<int64_t>(packets) * packetSize_;
    return 0;
  }

  // The Data Object's header, then packet after packet while each starts
  // as a data packet does: nothing when the data ends where the last whole
  // packet ends, else how the file ends. A range or a sector that cannot
  // be read ends it at the last whole packet, cut short.
  std::optional<WalkEnd> WalkPackets() {
    if (packetSize_ < kPacketHeaderMax) return Refused(Refusal::StructureBroken);
    Pass(kDataObjectHeader);  // held already
    int64_t packets = 0;
    bool withCorrection = false;
    for (;;) {
      const WindowLoad load = Load(kPacketHeaderMax);
      if (load == WindowLoad::Done) {
        if (packets == 0) withCorrection = (Here()[0] & 0x80) != 0;
        if (!IsDataPacket(Here(), packetSize_, withCorrection)) break;
      }
      if (load == WindowLoad::Done && Pass(packetSize_) == WindowLoad::Done) {
        ++packets;
        continue;
      }
      if (packets == 0) return Refused(Refusal::Truncated);
      // The range ending where a packet would begin ends the data there.
      if (load == WindowLoad::RangeEnded) return std::nullopt;
      return Ended(true);
    }
    if (packets == 0) return Refused(Refusal::StructureBroken);
    return std::nullopt;
  }

  // The index objects by their sizes, and the chunk that ends an MMS stream.
  WalkEnd WalkIndexes() {
    for (;;) {
      const WindowLoad load = Load(kObjectHeaderSize);
      if (load == WindowLoad::Failed) return Ended(true);
      if (load == WindowLoad::RangeEnded || !IsIndexObject(Here())) break;
      const uint64_t size = Le64(Here() + 16);
      if (size < static_cast<uint64_t>(kObjectHeaderSize)) break;
      if (size > static_cast<uint64_t>(roomLeft_ - total_)) return CutShort(size);
      switch (Pass(static_cast<int64_t>(size))) {
        case WindowLoad::Done:
          break;
        case WindowLoad::RangeEnded:
          return CutShort(size);
        case WindowLoad::Failed:
          // The data is whole: the file ends before the index it lost.
          return Ended(true);
      }
    }
    if (Load(kEndOfStreamChunk) == WindowLoad::Done && IsEndOfStreamChunk(Here()))
      total_ += kEndOfStreamChunk;
    return Ended(false);
  }

  RunCursor& in_;
  SectorRun& run_;
  const int64_t s_;
  const int64_t roomLeft_;  // bytes of the range from the file's start on
  int64_t packetSize_ = 0;
  int64_t total_ = 0;  // the file's bytes the walk has passed whole
};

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
  RunCursor in(run);
  const uint8_t* first = in.Data();
  if (std::memcmp(first + 30, kAsfFileProperties, 16) != 0)
    return CarveResult::Refused(Refusal::Signature);
  // Zero (a broadcast or unfinished file) and sizes with the top bit set
  // state no length at all: nothing to lay out, so the classic rules keep
  // nothing, and the extended ones walk the objects and the packets.
  const bool extended = Includes(context.settings.rules, RuleSet::Extended);
  const int64_t stated = static_cast<int64_t>(Le64(first + kFileSizeField));
  if (stated <= 0 && !extended) return CarveResult::Refused(Refusal::StructureBroken);
  if (stated <= 0) {
    const char* extension = ".ASF";
    const WalkEnd end = StreamWalk(in).Walk(extension);
    if (end.length < 0) return CarveResult::Refused(end.why);
    run.TrimRun(end.length);
    run.Commit();
    return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                           .extension = extension,
                                           .cutShort = end.cutShort}));
  }
  const char* extension = ExtensionFor(first, s);
  const int64_t length = run.ClaimStatedLength(stated);
  run.Commit();
  if (extended)
    return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, length),
                                           .extension = extension,
                                           .cutShort = length < stated}));
  KeepFile(context,
           {.place = PlaceOf(run, length), .extension = extension, .cutShort = length < stated});
  return CarveResult::Accepted(length);
}

CarveResult CarveAsfObjects(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const int64_t s = context.bytesPerSector;
  RunCursor in(run);
  if (std::memcmp(in.Data(), kAsfHeaderObject, 16) != 0)
    return CarveResult::Refused(Refusal::Signature);
  // No object can be larger than what is left of the range after the start.
  const int64_t roomLeft = (context.rangeLastSector + 1) * s - startOffset;
  int64_t length = 0;  // the sizes of the objects passed
  const char* extension = ".ASF";
  for (;;) {
    if (!in.Need(kObjectHeaderSize)) return CarveResult::Refused(Refusal::Truncated);
    const uint8_t* header = in.Data();
    if (length != 0 && !InTopLevelFamily(header))
      return CarveResult::Refused(Refusal::StructureBroken);
    const bool dataObject = length != 0 && header[0] == kDataObjectFirstByte;
    // Below 24 bytes the walk would stand still or go back.
    const uint64_t size = Le64(header + 16);
    if (size < static_cast<uint64_t>(kObjectHeaderSize))
      return CarveResult::Refused(Refusal::StructureBroken);
    if (size > static_cast<uint64_t>(roomLeft)) return CarveResult::Refused(Refusal::TooLarge);
    // The Header Object names the file by what it holds of it: all of it
    // when the pass reads it whole, else what was held before.
    if (length == 0) {
      if (static_cast<int64_t>(size) - in.Held() < 2 * s && !in.Need(static_cast<int64_t>(size)))
        return CarveResult::Refused(Refusal::Truncated);
      extension = ExtensionFor(in.Data(), in.Held());
    }
    // Objects are taken unread, but for their last sector's worth.
    if (!in.PassUnread(static_cast<int64_t>(size), s))
      return CarveResult::Refused(Refusal::Truncated);
    length += static_cast<int64_t>(size);
    in.ReportProgress();
    if (dataObject) break;
  }
  run.Commit();
  if (Includes(context.settings.rules, RuleSet::Extended))
    return KeepFile(
        context,
        DemuxedMedia({.place = PlaceOf(run, length), .extension = extension, .cutShort = false}));
  KeepFile(context, {.place = PlaceOf(run, length), .extension = extension});
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
