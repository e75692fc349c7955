#include "carvers/containers/mpeg_ps.h"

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

std::optional<uint64_t> PackScr(const uint8_t* sector, int shift) {
  const uint64_t y = Be64(sector + 4) >> shift;
  const uint64_t markers = (1ull << 0) | (1ull << 16) | (1ull << 32);
  if ((y & markers) != markers) return std::nullopt;
  return ((y >> 1) & 0x7FFF) | (((y >> 17) & 0x7FFF) << 15) | (((y >> 33) & 7) << 30);
}

}  // namespace

std::optional<uint64_t> Mpeg2PackScr(const uint8_t* sector) {
  return PackScr(sector, 26);
}
std::optional<uint64_t> Mpeg1PackScr(const uint8_t* sector) {
  return PackScr(sector, 24);
}

namespace {

constexpr int64_t kStep = 12;  // a pack header, or what is examined of a packet
constexpr int64_t kMaxClockStep = 800000;

bool IsMpeg1Pack(const uint8_t* bytes) {
  return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0xBA &&
         (bytes[4] & 0xE0) == 0x20;
}

// Length of the stream from the pack header at the window's start; 0 when
// that is not an MPEG-1 pack with a clock. The stream ends before the first
// pack that is not MPEG-1 (the next file on the volume may well be an MPEG-2
// stream, and the packs before it are whole) or whose clock is invalid, does
// not rise or jumps; and at the first place that is not a start code.
// Running out of data keeps the unfinished packet's bytes taken so far, and
// says so through `cut`.
int64_t WalkStream(RunCursor& in, bool& cut) {
  const int64_t s = in.Run().Context().bytesPerSector;
  uint8_t step[kStep];
  std::memcpy(step, in.Data(), kStep);
  int64_t previousClock = -1;
  for (;;) {
    const auto clock = IsMpeg1Pack(step) ? Mpeg1PackScr(step) : std::nullopt;
    if (!clock) return in.Offset();
    const int64_t rise = static_cast<int64_t>(*clock) - previousClock;
    if (rise <= 0 || rise > kMaxClockStep) return in.Offset();
    previousClock = static_cast<int64_t>(*clock);
    in.Advance(kStep);
    for (;;) {
      if (!in.Need(kStep)) return in.Offset();
      std::memcpy(step, in.Data(), kStep);
      if (step[0] != 0 || step[1] != 0 || step[2] != 1) return in.Offset();
      if (step[3] == 0xBA) break;
      const int64_t length = 6 + (int64_t{step[4]} << 8 | step[5]);
      // Packets are taken unread, but for their last sector's worth; one
      // the range or a bad sector cuts keeps what was taken of it.
      if (!in.PassUnread(length, s)) return cut = true, in.Offset() + in.Held();
      in.ReportProgress();
    }
  }
}

// A pack header starting the sector; a stream whose clock reads zero starts
// there. Only a provisional answer: a transport stream shares the first
// bytes, and its stricter test comes later.
FileTypeCode RecogniseProgramStream(const uint8_t* s) {
  if (s[0] != 0 || s[1] != 0 || s[2] != 1 || s[3] != 0xBA) return kNoType;
  if ((s[4] & 0xC0) == 0x40) {
    const auto scr = Mpeg2PackScr(s);
    return (scr && *scr == 0) ? Mpeg2PsStart : Mpeg2PsPack;
  }
  if ((s[4] & 0xE0) == 0x20) {
    const auto scr = Mpeg1PackScr(s);
    return (scr && *scr == 0) ? Mpeg1PsStart : Mpeg1PsPack;
  }
  return kNoType;
}

// Packs inside a stream sit anywhere: they say nothing of where clusters begin.
// Pack headers whose clocks read zero and one, every marker bit set.
constexpr SampleBytes kMpeg2Start[] = {
    {.at = 0, .bytes = "\x00\x00\x01\xBA\x44\x00\x04\x00\x04\x01\x01\x89\xC3\xF8"sv}};
constexpr SampleBytes kMpeg2Pack[] = {
    {.at = 0, .bytes = "\x00\x00\x01\xBA\x44\x00\x04\x00\x0C\x01\x01\x89\xC3\xF8"sv}};
constexpr SampleBytes kMpeg1Start[] = {
    {.at = 0, .bytes = "\x00\x00\x01\xBA\x21\x00\x01\x00\x01"sv}};
constexpr SampleBytes kMpeg1Pack[] = {{.at = 0, .bytes = "\x00\x00\x01\xBA\x21\x00\x01\x00\x03"sv}};
constexpr TypeCodeRole kProgramStreamCodes[] = {
    {.code = Mpeg2PsStart,
     .carve = CarveMpeg2Ps,
     .pass = CarvePass::First,
     .carvedFrom = RuleSet::Extended,
     .sample = kMpeg2Start},
    {.code = Mpeg2PsPack, .phaseWeight = 0.0f, .sample = kMpeg2Pack},
    {.code = Mpeg1PsStart, .carve = CarveMpegPs, .pass = CarvePass::First, .sample = kMpeg1Start},
    {.code = Mpeg1PsPack, .phaseWeight = 0.0f, .sample = kMpeg1Pack},
};
constexpr const char* kProgramStreamExtensions[] = {".MPG", ".VOB"};

constexpr int64_t kMpeg2PackHeader = 14;
constexpr uint8_t kEndCode = 0xB9;
constexpr uint8_t kPackCode = 0xBA;
constexpr uint8_t kSystemHeader = 0xBB;
constexpr uint8_t kPrivateStream1 = 0xBD;
constexpr uint8_t kPrivateStream2 = 0xBF;
// Every pack of a DVD's stream fills one of its 2048-byte sectors.
constexpr int64_t kDvdPack = 2048;
constexpr int64_t kPciPacket = 980;

bool IsMpeg2Pack(const uint8_t* bytes) {
  return bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == kPackCode &&
         (bytes[4] & 0xC0) == 0x40;
}

// The 27 MHz clock of an MPEG-2 pack header (its 90 kHz base times 300 and
// the extension), or nothing when a marker bit is clear or the extension
// is out of its range.
std::optional<uint64_t> Mpeg2PackClock(const uint8_t* pack) {
  const std::optional<uint64_t> base = Mpeg2PackScr(pack);
  if (!base || (pack[9] & 1) == 0 || (pack[12] & 3) != 3) return std::nullopt;
  const uint64_t extension = uint64_t{pack[8] & 3u} << 7 | pack[9] >> 1;
  if (extension >= 300) return std::nullopt;
  return *base * 300 + extension;
}

// The next pack's clock is that of the same stream: rising, by no more than
// the MPEG-1 walk allows.
bool ClockGoesOn(uint64_t earlier, uint64_t later) {
  return later > earlier && later - earlier <= uint64_t{kMaxClockStep} * 300;
}

struct StreamEnd {
  int64_t length = -1;  // -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
  bool navigation = false;  // it carries a DVD's navigation packets
};

// Length of the MPEG-2 stream from the pack header at the window's start.
// Packs and packets follow one another by their lengths; the stream ends
// with its end code, before the first pack that is not MPEG-2 (the next
// file may well be an MPEG-1 stream) or whose clock is invalid, does not
// rise or jumps, and before anything that is neither a pack nor a packet.
// A pack or packet the range or an unreadable sector cuts ends it with the
// last whole one, cut short; the range ending between them is as much as
// can be told of its end. Without an audio or video packet it is no file.
StreamEnd WalkMpeg2Stream(RunCursor& in) {
  int64_t total = 0;  // the file's bytes walked
  std::optional<uint64_t> previousClock;
  bool media = false;
  bool navigation = false;
  const auto end = [&](bool cutShort) {
    if (!media)
      return StreamEnd{-1, false, cutShort ? Refusal::Truncated : Refusal::StructureBroken};
    return StreamEnd{total, cutShort, Refusal::None, navigation};
  };
  for (;;) {
    if (const WindowLoad code = in.Hold(4); code != WindowLoad::Done)
      return end(code == WindowLoad::Failed);
    const uint8_t* bytes = in.Data();
    if (bytes[0] != 0 || bytes[1] != 0 || bytes[2] != 1) return end(false);
    const uint8_t id = bytes[3];
    int64_t length = 0;
    if (id == kEndCode) {
      total += 4;
      return end(false);
    } else if (id == kPackCode) {
      if (in.Hold(kMpeg2PackHeader) != WindowLoad::Done) return end(true);
      bytes = in.Data();
      const std::optional<uint64_t> clock =
          IsMpeg2Pack(bytes) ? Mpeg2PackClock(bytes) : std::nullopt;
      if (!clock || (previousClock && !ClockGoesOn(*previousClock, *clock))) return end(false);
      previousClock = clock;
      length = kMpeg2PackHeader + (bytes[13] & 7);
    } else if (id >= kSystemHeader) {
      if (in.Hold(6) != WindowLoad::Done) return end(true);
      length = 6 + Be16(in.Data() + 4);
    } else {
      return end(false);
    }
    if (in.Hold(length) != WindowLoad::Done) return end(true);
    // A DVD's presentation and search data (PCI, DSI) name their substream first.
    if (id == kPrivateStream2 && length > 6 && in.Data()[6] <= 1) navigation = true;
    media = media || id == kPrivateStream1 || (id >= 0xC0 && id <= 0xEF);
    in.Advance(length);
    total += length;
    in.ReportProgress();
  }
}

CarveResult SaveMpeg2Stream(ScanContext& context, SectorRun& run) {
  RunCursor in(run);
  const StreamEnd end = WalkMpeg2Stream(in);
  if (end.length < 0) return CarveResult::Refused(end.why);
  run.TrimRun(end.length);
  run.Commit();
  return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                         .extension = end.navigation ? ".VOB" : ".MPG",
                                         .cutShort = end.cutShort}));
}

// A DVD's navigation pack, as every one of its video units begins: the pack
// header, the system header and the PCI packet (private stream 2,
// substream 0). A clock of zero is the classic start's.
FileTypeCode RecogniseNavigationPack(const uint8_t* s) {
  if (!IsMpeg2Pack(s) || (s[13] & 7) != 0) return kNoType;
  if (s[14] != 0 || s[15] != 0 || s[16] != 1 || s[17] != kSystemHeader) return kNoType;
  const int64_t pci = 20 + Be16(s + 18);
  if (pci + 7 > 512 || s[pci] != 0 || s[pci + 1] != 0 || s[pci + 2] != 1 ||
      s[pci + 3] != kPrivateStream2 || Be16(s + pci + 4) != kPciPacket || s[pci + 6] != 0)
    return kNoType;
  const std::optional<uint64_t> scr = Mpeg2PackScr(s);
  return scr && *scr != 0 ? DvdNavPack : kNoType;
}

// A navigation pack inside a stream has the stream's previous pack right
// before it, its clock a little lower; a stream's first one has another
// file, or nothing that can be read, there.
bool ContinuesThePackBefore(ScanContext& context, int64_t startOffset, const uint8_t* start) {
  if (startOffset < kDvdPack) return false;
  uint8_t before[kMpeg2PackHeader];
  if (context.Read(before, kMpeg2PackHeader, startOffset - kDvdPack) != 0) return false;
  const std::optional<uint64_t> earlier =
      IsMpeg2Pack(before) ? Mpeg2PackClock(before) : std::nullopt;
  const std::optional<uint64_t> clock = Mpeg2PackClock(start);
  return earlier && clock && ClockGoesOn(*earlier, *clock);
}

// Video units sit anywhere in a stream: they say nothing of where clusters
// begin.
// A navigation pack whose clock reads 1: the pack header, the system header
// and the PCI packet.
constexpr SampleBytes kNavigationStart[] = {
    {.at = 0, .bytes = "\x00\x00\x01\xBA\x44\x00\x04\x00\x0C\x01\x01\x89\xC3\xF8"sv},
    {.at = 14, .bytes = "\x00\x00\x01\xBB\x00\x12"sv},
    {.at = 38, .bytes = "\x00\x00\x01\xBF\x03\xD4\x00"sv},
};
constexpr TypeCodeRole kNavigationPackCodes[] = {
    {.code = DvdNavPack,
     .carve = CarveDvdNavigationStart,
     .pass = CarvePass::First,
     .phaseWeight = 0.0f,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kNavigationStart},
};
constexpr const char* kNavigationPackExtensions[] = {".VOB"};

}  // namespace

constinit const FileFormat kProgramStreamFileFormat{
    .name = "MPEG program stream",
    .recognise = RecogniseProgramStream,
    .leadBytes = std::string_view("\0", 1),
    .provisional = true,
    .codes = kProgramStreamCodes,
    .extensions = kProgramStreamExtensions,
};

constinit const FileFormat kNavigationPackFileFormat{
    .name = "MPEG program stream",
    .recognise = RecogniseNavigationPack,
    .leadBytes = std::string_view("\0", 1),
    .provisional = true,
    .codes = kNavigationPackCodes,
    .extensions = kNavigationPackExtensions,
};

CarveResult CarveMpegPs(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  bool cut = false;
  RunCursor in(run);
  const int64_t length = WalkStream(in, cut);
  if (length == 0) return CarveResult::Refused(Refusal::StructureBroken);
  run.TrimRun(length);
  run.Commit();
  KeepFile(context, {.place = PlaceOf(run, length), .extension = ".MPG", .cutShort = cut});
  return CarveResult::Accepted(length);
}

CarveResult CarveMpeg2Ps(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  if (RecogniseProgramStream(run.FirstBytes()) != Mpeg2PsStart)
    return CarveResult::Refused(Refusal::Signature);
  return SaveMpeg2Stream(context, run);
}

CarveResult CarveDvdNavigationStart(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  const uint8_t* start = run.FirstBytes();
  if (RecogniseNavigationPack(start) == kNoType ||
      ContinuesThePackBefore(context, startOffset, start))
    return CarveResult::Refused(Refusal::Signature);
  return SaveMpeg2Stream(context, run);
}

}  // namespace snapsalvage
