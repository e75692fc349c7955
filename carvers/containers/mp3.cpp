#include "carvers/containers/mp3.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "carvers/containers/matroska.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// What the classifier sees of a sector, whatever the sector size.
constexpr int64_t kSignatureBytes = 512;
// Layer III frames run from 24 bytes (8 kbit/s at 24 kHz) to 1441 (320
// kbit/s at 32 kHz, or 160 at 8 kHz, with a padding byte).
constexpr int64_t kShortestFrame = 24;
constexpr int64_t kLongestFrame = 1441;
// The frames a file must chain before it counts. A tag and a header right
// where the tag ends already tell an MP3; a bare header is the weakest
// evidence there is, and eight chained ones (a fifth of a second) also rule
// out the few frames a video's audio packet holds, which end where the
// packet does.
constexpr int kTaggedFrames = 2;
constexpr int kUntaggedFrames = 8;
// Taggers that reserve room after the tag rather than inside it leave zeros
// before the first frame; no more than this.
constexpr int64_t kPaddingAfterTag = 4096;
constexpr int64_t kApeBlock = 32;  // an APE tag's header or footer
constexpr int64_t kLongestApeTag = int64_t{16} << 20;
constexpr int64_t kLongestLyrics3 = 999999;  // its size has six digits
// How far back a bare frame looks for an earlier start of its stream.
constexpr int64_t kLongestLookBack = int64_t{64} << 20;
constexpr int64_t kLookBackChunk = int64_t{64} << 10;

// The header's stream fields: the version bits as stored (3: MPEG-1, 2:
// MPEG-2, 0: MPEG-2.5), the sample rate's index and whether it is mono.
struct FrameHeader {
  int version = 0;
  int rate = 0;
  bool mono = false;
  int64_t length = 0;
};

// A layer III frame header; free format (bit rate index 0) is left out,
// for it states no length to chain by.
std::optional<FrameHeader> ReadFrameHeader(const uint8_t* p) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return std::nullopt;
  const int version = p[1] >> 3 & 3;
  const int layer = p[1] >> 1 & 3;
  const int bitRate = p[2] >> 4;
  const int rate = p[2] >> 2 & 3;
  if (version == 1 || layer != 1 || bitRate == 0 || bitRate == 15 || rate == 3 || (p[3] & 3) == 2)
    return std::nullopt;
  constexpr int kMpeg1Kbits[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                   112, 128, 160, 192, 224, 256, 320};
  constexpr int kMpeg2Kbits[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  constexpr int kMpeg1Rates[3] = {44100, 48000, 32000};
  const bool mpeg1 = version == 3;
  // MPEG-2 halves MPEG-1's sample rates, MPEG-2.5 quarters them.
  const int64_t sampleRate = kMpeg1Rates[rate] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
  const int64_t bits = int64_t{mpeg1 ? kMpeg1Kbits[bitRate] : kMpeg2Kbits[bitRate]} * 1000;
  // 1152 samples a frame in MPEG-1, 576 in the others: 144 or 72 bytes per
  // bit a second over the sample rate.
  const int64_t length = (mpeg1 ? 144 : 72) * bits / sampleRate + (p[2] >> 1 & 1);
  return FrameHeader{version, rate, (p[3] >> 6) == 3, length};
}

// The bit rate (and the stereo coding) may change from frame to frame; the
// stream's kind may not.
bool SameStream(const FrameHeader& a, const FrameHeader& b) {
  return a.version == b.version && a.rate == b.rate && a.mono == b.mono;
}

// A sector that opens on a frame whose following headers, as far as the
// sector's first bytes hold them, chain to it.
bool OpensOnFrames(const uint8_t* s) {
  const std::optional<FrameHeader> first = ReadFrameHeader(s);
  if (!first) return false;
  for (int64_t at = first->length; at + 4 <= kSignatureBytes;) {
    const std::optional<FrameHeader> next = ReadFrameHeader(s + at);
    if (!next || !SameStream(*first, *next)) return false;
    at += next->length;
  }
  return true;
}

FileTypeCode RecogniseMp3(const uint8_t* s) {
  if (s[0] == 'I') return std::memcmp(s, "ID3", 3) == 0 ? Id3Audio : kNoType;
  return s[0] == 0xFF && OpensOnFrames(s) ? Mp3Frame : kNoType;
}

// An ID3v2 tag's length from its header, -1 when the header is not one: a
// version from 2 to 4, no flag its version leaves undefined, a syncsafe
// size (seven bits a byte), and a footer when one is flagged.
int64_t Id3v2Length(const uint8_t* p) {
  constexpr uint8_t kUndefinedFlags[5] = {0, 0, 0x3F, 0x1F, 0x0F};
  if (std::memcmp(p, "ID3", 3) != 0 || p[3] < 2 || p[3] > 4 || p[4] == 0xFF ||
      (p[5] & kUndefinedFlags[p[3]]) != 0)
    return -1;
  int64_t size = 0;
  for (int i = 6; i < 10; ++i) {
    if (p[i] & 0x80) return -1;
    size = size << 7 | p[i];
  }
  const bool footer = p[3] == 4 && (p[5] & 0x10) != 0;
  return 10 + size + (footer ? 10 : 0);
}

// The walk's place in the file: the run cursor, with what the walk has
// passed whole.
class Cursor {
 public:
  explicit Cursor(RunCursor& in) : in_(in) {}

  // Holds the next `count` bytes; how many of them it holds, fewer when the
  // range ended or a sector could not be read first.
  int64_t Have(int64_t count) {
    in_.Need(count);
    return std::min(in_.Held(), count);
  }
  // The next bytes; valid until the next Have or Pass.
  const uint8_t* Bytes() { return in_.Data(); }
  int64_t Total() const { return total_; }

  // Moves past `count` bytes, the sectors wholly inside them taken unread
  // unless `read`; false when the range ended or a sector could not be read
  // before their end. Frames are read: a sector that cannot be read must
  // end the file at the frame before it, not stay a hole in the middle.
  bool Pass(int64_t count, bool read = true) {
    if (read ? !in_.Need(count) : !in_.PassUnread(count)) return false;
    if (read) in_.Advance(count);
    total_ += count;
    in_.ReportProgress();
    return true;
  }

 private:
  RunCursor& in_;
  int64_t total_ = 0;  // the file's bytes passed whole
};

// The tails below answer with their length, 0 when the next bytes are not
// theirs, or -1 when they begin there but the range ends (or a sector
// cannot be read) before their end.

bool IsApeBlock(const uint8_t* p) {
  const uint32_t version = Le32(p + 8);
  return std::memcmp(p, "APETAGEX", 8) == 0 && (version == 1000 || version == 2000) &&
         std::all_of(p + 24, p + 32, [](uint8_t b) { return b == 0; });
}

// An APE tag: a header whose footer agrees with it, or items that lead to a
// footer stating their length and count.
int64_t ApeTagLength(Cursor& cursor) {
  constexpr uint32_t kHasHeader = 1u << 31;
  constexpr uint32_t kIsHeader = 1u << 29;
  if (cursor.Have(kApeBlock) < kApeBlock) return 0;
  if (IsApeBlock(cursor.Bytes()) && (Le32(cursor.Bytes() + 20) & kIsHeader) != 0) {
    // The size counts the items and the footer.
    const uint32_t size = Le32(cursor.Bytes() + 12);
    const uint32_t count = Le32(cursor.Bytes() + 16);
    if (size < kApeBlock || size > kLongestApeTag) return 0;
    const int64_t length = kApeBlock + size;
    if (cursor.Have(length) < length) return -1;
    const uint8_t* footer = cursor.Bytes() + length - kApeBlock;
    return IsApeBlock(footer) && (Le32(footer + 20) & kIsHeader) == 0 &&
                   Le32(footer + 12) == size && Le32(footer + 16) == count
               ? length
               : 0;
  }
  int64_t at = 0;
  for (uint32_t items = 0;; ++items) {
    if (cursor.Have(at + kApeBlock) < at + kApeBlock) return items > 0 ? -1 : 0;
    const uint8_t* item = cursor.Bytes() + at;
    if (IsApeBlock(item))
      return (Le32(item + 20) & (kHasHeader | kIsHeader)) == 0 &&
                     Le32(item + 12) == at + kApeBlock && Le32(item + 16) == items
                 ? at + kApeBlock
                 : 0;
    // An item: its value's size, flags of which only the read-only bit and
    // the value's type are defined, a printable key of 2 to 255 characters
    // and its terminating zero, the value.
    const uint32_t valueSize = Le32(item);
    if ((Le32(item + 4) & ~7u) != 0) return 0;
    constexpr int64_t kLongestKey = 255;
    const int64_t held = cursor.Have(at + 8 + kLongestKey + 1) - at - 8;
    const uint8_t* key = cursor.Bytes() + at + 8;
    int64_t keyLength = 0;
    while (keyLength < held && keyLength <= kLongestKey && key[keyLength] >= 0x20 &&
           key[keyLength] <= 0x7E)
      ++keyLength;
    if (keyLength > kLongestKey) return 0;
    if (keyLength == held) return items > 0 ? -1 : 0;
    if (keyLength < 2 || key[keyLength] != 0) return 0;
    at += 8 + keyLength + 1 + valueSize;
    if (at + kApeBlock > kLongestApeTag) return 0;
  }
}

// The number the `count` decimal digits at `p` write, -1 when one is not a
// digit.
int64_t Digits(const uint8_t* p, int count) {
  int64_t value = 0;
  for (int i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    value = value * 10 + (p[i] - '0');
  }
  return value;
}

// Lyrics3 v2: "LYRICSBEGIN", fields of a three-letter name and a five-digit
// size, then the six-digit size of all that and "LYRICS200".
int64_t Lyrics3Length(Cursor& cursor) {
  constexpr int64_t kBegin = 11;
  constexpr int64_t kEnd = 6 + 9;
  if (cursor.Have(kBegin) < kBegin || std::memcmp(cursor.Bytes(), "LYRICSBEGIN", kBegin) != 0)
    return 0;
  for (int64_t at = kBegin; at <= kLongestLyrics3;) {
    // However the fields go on, the end's fifteen bytes follow them.
    if (cursor.Have(at + kEnd) < at + kEnd) return -1;
    const uint8_t* field = cursor.Bytes() + at;
    if (Digits(field, 6) == at && std::memcmp(field + 6, "LYRICS200", 9) == 0) return at + kEnd;
    const int64_t size = Digits(field + 3, 5);
    if (!std::all_of(field, field + 3, [](uint8_t c) { return c >= 'A' && c <= 'Z'; }) || size < 0)
      return 0;
    at += 8 + size;
  }
  return 0;
}

// ID3v1: "TAG" and 125 bytes, the extended tag's 227 bytes ("TAG+") before
// them when there is one.
int64_t Id3v1Length(Cursor& cursor) {
  constexpr int64_t kTag = 128;
  constexpr int64_t kExtended = 227;
  if (cursor.Have(3) < 3 || std::memcmp(cursor.Bytes(), "TAG", 3) != 0) return 0;
  if (cursor.Have(4) == 4 && cursor.Bytes()[3] == '+') {
    if (cursor.Have(kExtended + kTag) < kExtended + kTag) return -1;
    if (std::memcmp(cursor.Bytes() + kExtended, "TAG", 3) == 0) return kExtended + kTag;
  }
  return cursor.Have(kTag) < kTag ? -1 : kTag;
}

struct WalkEnd {
  int64_t length = -1;  // -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
};

// The tails after the last frame, APE and Lyrics3 in either order and
// ID3v1 last, as taggers write them; false when the range cut one short
// (the file then ends before it).
bool PassTails(Cursor& cursor) {
  bool ape = false;
  bool lyrics = false;
  for (;;) {
    int64_t length = 0;
    if (!ape && (length = ApeTagLength(cursor)) != 0) {
      ape = true;
    } else if (!lyrics && (length = Lyrics3Length(cursor)) != 0) {
      lyrics = true;
    } else {
      break;
    }
    if (length < 0 || !cursor.Pass(length)) return false;
  }
  const int64_t length = Id3v1Length(cursor);
  return length >= 0 && (length == 0 || cursor.Pass(length));
}

// Frames from the cursor on, each header chained to the one before; then
// the tails. The file ends where neither a frame nor a tail follows.
WalkEnd WalkFrames(Cursor& cursor, int fewestFrames) {
  std::optional<FrameHeader> stream;
  int64_t frames = 0;
  // The range ends (or a sector cannot be read) inside a frame or right
  // where the next header would be: the file ends with the last whole one.
  const auto cut = [&] {
    return frames >= fewestFrames ? WalkEnd{cursor.Total(), true}
                                  : WalkEnd{-1, false, Refusal::Truncated};
  };
  for (;;) {
    if (cursor.Have(4) < 4) return cut();
    const std::optional<FrameHeader> header = ReadFrameHeader(cursor.Bytes());
    if (!header || (stream && !SameStream(*stream, *header))) break;
    if (!stream) stream = header;
    if (!cursor.Pass(header->length)) return cut();
    ++frames;
  }
  if (frames < fewestFrames) return {};
  const bool tailsWhole = PassTails(cursor);
  return {cursor.Total(), !tailsWhole};
}

bool AtClusterPhase(const ScanContext& context, int64_t sector) {
  const int64_t spc = context.sectorsPerCluster;
  return spc <= 1 || context.phase < 0 || (sector - context.phase) % spc == 0;
}

// Frames fall on sector starts all through a stream, so a bare frame may be
// the middle of one. Its frames are chained back, header to header over the
// free sectors of the range: when they reach a sector start that the
// classifier answers as a frame too, at the cluster phase, that earlier
// start is a candidate of its own, carved after this one (the pass goes
// backwards), and its walk takes the stream whole. Carving from here would
// cut the stream in two.
bool EarlierStartCarriesIt(ScanContext& context, int64_t offset, const FrameHeader& stream) {
  const int64_t s = context.bytesPerSector;
  std::vector<uint8_t> bytes;  // the source's bytes from `from` on
  int64_t from = offset;
  int64_t earliest = context.settings.firstSector * s;  // where a candidate may be
  int64_t chunk = 4 * s;
  for (int64_t at = offset; offset - at < kLongestLookBack;) {
    if (at - kLongestFrame < from && from > earliest) {
      int64_t first = std::max(earliest, std::max<int64_t>(0, at - kLongestFrame - chunk) / s * s);
      // A sector another file took ends the chain.
      for (int64_t sector = from / s - 1; sector >= first / s; --sector)
        if (context.bitmap.IsSectorMarked(sector)) {
          earliest = first = (sector + 1) * s;
          break;
        }
      if (first < from) {
        // Up to the sector that holds the frame's start: a sector start
        // met on the way back then has its first bytes here.
        const int64_t end = std::min(offset, (at + s - 1) / s * s);
        bytes.resize(static_cast<size_t>(end - first));
        if (context.Read(bytes.data(), static_cast<int32_t>(bytes.size()), first) != 0)
          return false;
        from = first;
        chunk = std::min(chunk * 2, kLookBackChunk);
      }
    }
    int64_t previous = -1;
    for (int64_t length = kShortestFrame; length <= kLongestFrame && at - length >= from;
         ++length) {
      const uint8_t* p = bytes.data() + (at - length - from);
      if (p[0] != 0xFF) continue;
      const std::optional<FrameHeader> header = ReadFrameHeader(p);
      if (header && SameStream(stream, *header) && header->length == length) {
        previous = at - length;
        break;
      }
    }
    if (previous < 0) return false;
    at = previous;
    if (at % s == 0 && AtClusterPhase(context, at / s) &&
        RecogniseMp3(bytes.data() + (at - from)) == Mp3Frame)
      return true;
  }
  return false;
}

// An ID3v2.4 tag's header, the tag empty; two MPEG-1 layer III frames of
// 128 kbit/s at 44.1 kHz.
constexpr SampleBytes kTaggedStart[] = {{.at = 0, .bytes = "ID3\x04\x00\x00\x00\x00\x00\x00"sv}};
constexpr SampleBytes kFrameStart[] = {{.at = 0, .bytes = "\xFF\xFB\x90\x64"},
                                       {.at = 417, .bytes = "\xFF\xFB\x90\x64"}};
constexpr TypeCodeRole kMp3Codes[] = {
    // Recognised as ever under the classic rules, rescued only under the
    // extended ones.
    {.code = Id3Audio,
     .carve = CarveMp3,
     .pass = CarvePass::First,
     .carvedFrom = RuleSet::Extended,
     .sample = kTaggedStart},
    // A frame lies anywhere in a stream and says nothing of where clusters
    // begin; the weakest evidence, it gets only what every other file left,
    // a tagged MP3 first of all.
    {.code = Mp3Frame,
     .carve = CarveMp3,
     .pass = CarvePass::Second,
     .phaseWeight = 0.0f,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kFrameStart},
};
constexpr const char* kMp3Extensions[] = {".MP3"};

}  // namespace

constinit const FileFormat kId3AudioFileFormat{
    .name = "MP3",
    .recognise = RecogniseMp3,
    .leadBytes = "I\xFF",
    .codes = kMp3Codes,
    .extensions = kMp3Extensions,
};

CarveResult CarveMp3(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  const FileTypeCode code = RecogniseMp3(in.Data());
  if (code == kNoType) return CarveResult::Refused(Refusal::Signature);
  Cursor cursor(in);
  WalkEnd end;
  if (code == Id3Audio) {
    const int64_t tag = Id3v2Length(in.Data());
    if (tag < 0) return CarveResult::Refused(Refusal::Signature);
    // The tag's body may be megabytes of pictures, of no use to the walk.
    if (!cursor.Pass(tag, false)) return CarveResult::Refused(Refusal::Truncated);
    int64_t zeros = 0;
    while (zeros < kPaddingAfterTag && cursor.Have(zeros + 1) > zeros && cursor.Bytes()[zeros] == 0)
      ++zeros;
    cursor.Pass(zeros);
    end = WalkFrames(cursor, kTaggedFrames);
  } else {
    if (EarlierStartCarriesIt(context, startOffset, *ReadFrameHeader(in.Data())))
      return CarveResult::Refused(Refusal::Signature);
    end = WalkFrames(cursor, kUntaggedFrames);
  }
  if (end.length < 0) return CarveResult::Refused(end.why);
  run.TrimRun(end.length);
  run.Commit();
  return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                         .extension = ".MP3",
                                         .cutShort = end.cutShort}));
}

}  // namespace snapsalvage
