#include "carvers/containers/ogg.h"

#include <algorithm>
#include <array>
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

constexpr int64_t kPageHeader = 27;
constexpr uint8_t kContinued = 0x01;
constexpr uint8_t kBeginsStream = 0x02;
constexpr uint8_t kEndsStream = 0x04;

// Ogg's own CRC-32: polynomial 0x04C11DB7, most significant bit first, no
// reflection and no final inversion, unlike the zip one.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 24;
    for (int bit = 0; bit < 8; ++bit) crc = crc & 0x80000000u ? crc << 1 ^ 0x04C11DB7u : crc << 1;
    table[i] = crc;
  }
  return table;
}();

// The page's CRC, its own field counted as zeros.
uint32_t PageCrc(const uint8_t* page, int64_t length) {
  uint32_t crc = 0;
  for (int64_t i = 0; i < length; ++i) {
    const uint8_t byte = i >= 22 && i < 26 ? 0 : page[i];
    crc = crc << 8 ^ kCrcTable[(crc >> 24 ^ byte) & 0xFF];
  }
  return crc;
}

// Only a stream's first page starts a file: every page bears "OggS", and
// pages inside a stream fall on sector starts all the time.
FileTypeCode RecogniseOgg(const uint8_t* s) {
  return std::memcmp(s, "OggS", 4) == 0 && s[4] == 0 &&
                 (s[5] & (kBeginsStream | kContinued)) == kBeginsStream && Le32(s + 18) == 0
             ? Ogg
             : kNoType;
}

struct Stream {
  uint32_t serial = 0;
  uint32_t nextPage = 0;
  bool ended = false;
};

// What the streams hold, from their first packets, names the file.
struct Contents {
  bool theora = false;
  bool opus = false;
  bool otherAudio = false;

  void Add(const uint8_t* packet, int64_t size) {
    const auto starts = [&](const char* magic, size_t count) {
      return size >= static_cast<int64_t>(count) && std::memcmp(packet, magic, count) == 0;
    };
    if (starts("\x80theora", 7)) theora = true;
    if (starts("OpusHead", 8)) opus = true;
    if (starts("\x01vorbis", 7) ||
        starts("\x7F"
               "FLAC",
               5) ||
        starts("Speex   ", 8))
      otherAudio = true;
  }
  const char* Extension() const {
    if (theora) return ".OGV";
    return opus && !otherAudio ? ".OPUS" : ".OGG";
  }
};

struct WalkEnd {
  int64_t length = -1;  // -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
};

WalkEnd WalkPages(RunCursor& in, Contents& contents) {
  std::vector<Stream> streams;
  int64_t total = 0;  // the file's bytes walked
  bool pastFirstPages = false;
  // Nothing when `need` bytes are held, else how the file ends.
  const auto load = [&](int64_t need) -> std::optional<WalkEnd> {
    if (in.Need(need)) return std::nullopt;
    // The range ends inside a page: the file ends with the last whole one.
    if (in.RangeEnded() && total > 0) return WalkEnd{total, true};
    return WalkEnd{-1, false, Refusal::Truncated};
  };
  for (;;) {
    if (const auto end = load(kPageHeader)) return *end;
    const uint8_t* page = in.Data();
    if (std::memcmp(page, "OggS", 4) != 0 || page[4] != 0) return {};
    const int64_t segments = page[26];
    if (const auto end = load(kPageHeader + segments)) return *end;
    page = in.Data();
    int64_t body = 0;
    for (int64_t i = 0; i < segments; ++i) body += page[kPageHeader + i];
    const int64_t length = kPageHeader + segments + body;
    if (const auto end = load(length)) return *end;
    page = in.Data();
    // A page that fails its check is damaged or another file's: the walk
    // cannot tell which, so the file is not claimed.
    if (PageCrc(page, length) != Le32(page + 22)) return {};
    const uint8_t flags = page[5];
    const uint32_t serial = Le32(page + 14);
    const uint32_t number = Le32(page + 18);
    auto stream = std::find_if(streams.begin(), streams.end(),
                               [serial](const Stream& known) { return known.serial == serial; });
    if (flags & kBeginsStream) {
      // Every stream begins before any page of another goes on.
      if (stream != streams.end() || number != 0 || pastFirstPages) return {};
      contents.Add(page + kPageHeader + segments, segments > 0 ? page[kPageHeader] : 0);
      streams.push_back({serial, 0, false});
      stream = streams.end() - 1;
    } else {
      pastFirstPages = true;
      // A page missing from a stream, or one of a stream never begun here.
      if (stream == streams.end() || stream->ended || number != stream->nextPage) return {};
    }
    stream->nextPage = number + 1;
    stream->ended = (flags & kEndsStream) != 0;
    in.Advance(length);
    total += length;
    if (std::all_of(streams.begin(), streams.end(), [](const Stream& one) { return one.ended; }))
      return {total};
    in.ReportProgress();
  }
}

// A stream's first page: version 0, beginning of stream, page number 0.
constexpr SampleBytes kOggStart[] = {{.at = 0, .bytes = "OggS\x00\x02"sv},
                                     {.at = 18, .bytes = "\x00\x00\x00\x00"sv}};
constexpr TypeCodeRole kOggCodes[] = {
    {.code = Ogg,
     .carve = CarveOgg,
     .pass = CarvePass::First,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kOggStart},
};
constexpr const char* kOggExtensions[] = {".OGG", ".OPUS", ".OGV"};

}  // namespace

constinit const FileFormat kOggFileFormat{
    .name = "Ogg",
    .recognise = RecogniseOgg,
    .leadBytes = "O",
    .codes = kOggCodes,
    .extensions = kOggExtensions,
};

CarveResult CarveOgg(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  if (RecogniseOgg(in.Data()) == kNoType) return CarveResult::Refused(Refusal::Signature);
  Contents contents;
  const WalkEnd end = WalkPages(in, contents);
  if (end.length < 0) return CarveResult::Refused(end.why);
  run.TrimRun(end.length);
  run.Commit();
  return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                         .extension = contents.Extension(),
                                         .cutShort = end.cutShort}));
}

}  // namespace snapsalvage
