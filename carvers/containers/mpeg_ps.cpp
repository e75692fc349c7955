#include "carvers/containers/mpeg_ps.h"

#include <cstring>
#include <optional>
#include <string>

#include "scan/rescued_output.h"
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
int64_t WalkStream(SectorRun& run, bool& cut) {
  const int64_t s = run.Context().bytesPerSector;
  uint8_t step[kStep];
  std::memcpy(step, run.Window().data(), kStep);
  int64_t position = 0;  // window coordinates of the next start code
  int64_t total = 0;     // file coordinates of the same
  int64_t previousClock = -1;
  for (;;) {
    const auto clock = IsMpeg1Pack(step) ? Mpeg1PackScr(step) : std::nullopt;
    if (!clock) return total;
    const int64_t rise = static_cast<int64_t>(*clock) - previousClock;
    if (rise <= 0 || rise > kMaxClockStep) return total;
    previousClock = static_cast<int64_t>(*clock);
    position += kStep;
    total += kStep;
    for (;;) {
      if (position + kStep > run.Filled() &&
          !run.EnsureBuffered(static_cast<int32_t>(position + kStep)))
        return total;
      std::memcpy(step, run.Window().data() + position, kStep);
      if (step[0] != 0 || step[1] != 0 || step[2] != 1) return total;
      if (step[3] == 0xBA) break;
      const int64_t length = 6 + (int64_t{step[4]} << 8 | step[5]);
      const int64_t end = position + length;
      const int64_t held = run.Filled();
      if (end > held) {
        // Only sectors wholly past what the window holds may be skipped, or
        // the packet's end would fall inside them.
        int64_t beyond = end - held;
        int64_t skipped = 0;
        for (; beyond >= 2 * s; beyond -= s, skipped += s)
          if (!run.SkipSector(true)) return cut = true, total + (held - position) + skipped;
        if (!run.EnsureBuffered(static_cast<int32_t>(held + beyond)))
          return cut = true, total + (run.Filled() - position) + skipped;
        position = held + beyond;
      } else {
        position = end;
      }
      total += length;
      if (position > 60 * s) {
        position = run.CompactWindow(position);
        run.ReportProgress();
      }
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
constexpr TypeCodeRole kProgramStreamCodes[] = {
    {Mpeg2PsStart, nullptr, CarvePass::Recognised},
    {Mpeg2PsPack, nullptr, CarvePass::Recognised, 0.0f},
    {Mpeg1PsStart, CarveMpegPs, CarvePass::First},
    {Mpeg1PsPack, nullptr, CarvePass::Recognised, 0.0f},
};
constexpr const char* kProgramStreamExtensions[] = {".MPG"};

}  // namespace

constinit const FileFormat kProgramStreamFileFormat{
    .name = "MPEG program stream",
    .recognise = RecogniseProgramStream,
    .leadBytes = std::string_view("\0", 1),
    .provisional = true,
    .codes = kProgramStreamCodes,
    .extensions = kProgramStreamExtensions,
};

CarveResult CarveMpegPs(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  bool cut = false;
  const int64_t length = WalkStream(run, cut);
  if (length == 0) return CarveResult::Refused(Refusal::StructureBroken);
  run.TrimRun(length);
  run.Commit();
  const std::string path = RescuedFilePath(context, startOffset, ".MPG");
  if (WriteRescuedRun(context, path, run.Sectors(), length) && cut) MarkTruncated(context, path);
  return CarveResult::Accepted(length);
}

}  // namespace snapsalvage
