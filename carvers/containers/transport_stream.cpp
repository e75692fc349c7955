#include "carvers/containers/transport_stream.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <optional>
#include <span>
#include <vector>

#include "carvers/containers/matroska.h"
#include "scan/keep_file.h"
#include "scan/run_cursor.h"
#include "scan/sector_run.h"
#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// Within 3.2 seconds of 27 MHz clock, as consecutive transport packets are.
bool CloseTimestamps(uint32_t earlier, uint32_t later) {
  return ((later - earlier) & 0x3FFFFFFFu) <= 3200000u;
}

FileTypeCode RecogniseTransportStream(const uint8_t* s) {
  // Timestamped packets: a 4-byte clock before each sync byte.
  if (s[4] == 0x47 && s[196] == 0x47 && s[388] == 0x47) {
    const uint32_t t0 = Be32(s), t1 = Be32(s + 192), t2 = Be32(s + 384);
    if (CloseTimestamps(t0, t1) && CloseTimestamps(t1, t2)) return t0 == 0 ? M2tsStart : M2tsPacket;
  }
  if (s[0] == 0x47 && s[188] == 0x47 && s[376] == 0x47 && s[1] != 0x47 && s[189] != 0x47 &&
      s[377] != 0x47)
    return MpegTs;
  return kNoType;
}

// Packets inside a stream sit anywhere: they say nothing of where clusters begin.
// Three packets, with an arrival clock of zero and of blanks before each,
// and without.
constexpr SampleBytes kTimedStart[] = {{.at = 0, .bytes = "\x00\x00\x00\x00\x47"sv},
                                       {.at = 192, .bytes = "\x00\x00\x00\x00\x47"sv},
                                       {.at = 384, .bytes = "\x00\x00\x00\x00\x47"sv}};
constexpr SampleBytes kTimedPackets[] = {
    {.at = 4, .bytes = "\x47"}, {.at = 196, .bytes = "\x47"}, {.at = 388, .bytes = "\x47"}};
constexpr SampleBytes kPackets[] = {
    {.at = 0, .bytes = "\x47"}, {.at = 188, .bytes = "\x47"}, {.at = 376, .bytes = "\x47"}};
constexpr TypeCodeRole kTransportStreamCodes[] = {
    {.code = M2tsStart, .sample = kTimedStart},
    {.code = M2tsPacket, .phaseWeight = 0.0f, .sample = kTimedPackets},
    {.code = MpegTs, .phaseWeight = 0.0f, .sample = kPackets},
};

constexpr uint8_t kSync = 0x47;
constexpr int64_t kPacketBody = 188;  // from the sync byte on
constexpr int kNullPid = 0x1FFF;
constexpr int kSdtPid = 0x11;
constexpr int kFirstElementaryPid = 0x20;
// Across a sector boundary: how many PIDs' counts are compared, how many
// packets after it are searched for theirs, and how far before a start the
// stream it may continue is looked for (well past the up to 31 null packets
// a muxer pads a stream's end with, to the PIDs in use before them).
constexpr size_t kComparedPids = 4;
constexpr int64_t kLookAhead = 32;
constexpr int64_t kLookBehind = 128;

// The two packet sizes, and the extensions their streams are known by.
struct Layout {
  int64_t packet;
  int64_t sync;  // where the sync byte lies in a packet
  const char* extension;
};
constexpr Layout kPlain{188, 0, ".TS"};
constexpr Layout kTimed{192, 4, ".MTS"};  // a 4-byte arrival clock first

struct Packet {
  int pid = 0;
  uint8_t counter = 0;
  bool unitStart = false;
  bool payload = false;
  bool errored = false;        // the receiver flagged it damaged
  bool discontinuity = false;  // its adaptation field declares a break in the counts
  int64_t payloadAt = 4;
};

// How many bytes after a sector boundary that falls between packets are
// searched for the PIDs before it: kLookAhead packets, but none past the
// next such boundary, where another file may begin in step (every 8
// timestamped packets on 512-byte sectors).
int64_t LookAheadBytes(const Layout& layout, int64_t sectorBytes) {
  const int64_t inStep = std::lcm(layout.packet, sectorBytes) / layout.packet;
  return std::min(kLookAhead, inStep) * layout.packet;
}

// The packet whose sync byte is at `p` (188 bytes readable), or nothing
// when the sync byte is not there.
std::optional<Packet> ReadPacket(const uint8_t* p) {
  if (p[0] != kSync) return std::nullopt;
  Packet packet;
  packet.errored = (p[1] & 0x80) != 0;
  packet.unitStart = (p[1] & 0x40) != 0;
  packet.pid = (p[1] & 0x1F) << 8 | p[2];
  packet.counter = p[3] & 0x0F;
  const int control = p[3] >> 4 & 3;
  packet.payload = (control & 1) != 0;
  if (control & 2) {
    packet.discontinuity = p[4] > 0 && (p[5] & 0x80) != 0;
    packet.payloadAt = 5 + p[4];
    if (packet.payloadAt >= kPacketBody) packet.payload = false;
  }
  return packet;
}

// The first packet of a stream, as muxers write it: the first section of
// the PAT (PID 0, table 0), or of the SDT (PID 0x11, table 0x42) that
// ffmpeg writes ahead of the PAT.
bool OpensStream(const uint8_t* p) {
  const std::optional<Packet> packet = ReadPacket(p);
  if (!packet || packet->errored || !packet->unitStart || !packet->payload) return false;
  if (packet->pid != 0 && packet->pid != kSdtPid) return false;
  const int64_t section = packet->payloadAt + 1 + p[packet->payloadAt];
  if (section + 2 > kPacketBody) return false;
  const uint8_t table = packet->pid == 0 ? 0x00 : 0x42;
  return p[section] == table && (p[section + 1] & 0x80) != 0;
}

// The stream's first table at the sector start, and two more packets.
FileTypeCode RecogniseStreamStart(const uint8_t* s) {
  if (s[4] == kSync && s[196] == kSync && s[388] == kSync && OpensStream(s + 4)) return M2tsPat;
  if (s[0] == kSync && s[188] == kSync && s[376] == kSync && OpensStream(s)) return MpegTsPat;
  return kNoType;
}

// What a boundary check keeps of the packets before it: the last packet
// with payload of each of the PIDs used last.
struct Counted {
  int pid = 0;
  uint8_t counter = 0;
};

// The last counted packet of each of the kComparedPids PIDs used last,
// newest first. Null packets, damaged ones and those without payload number
// nothing: a muxer's padding at a stream's end leaves the PIDs before it.
class RecentPackets {
 public:
  void Add(const Packet& packet) {
    if (!packet.payload || packet.errored || packet.pid == kNullPid) return;
    const auto used = pids_.begin() + static_cast<std::ptrdiff_t>(size_);
    auto same =
        std::find_if(pids_.begin(), used, [&](const Counted& c) { return c.pid == packet.pid; });
    if (same == used) {
      if (size_ < pids_.size()) ++size_;
      same = pids_.begin() + static_cast<std::ptrdiff_t>(size_ - 1);
    }
    std::move_backward(pids_.begin(), same, same + 1);
    pids_[0] = {packet.pid, packet.counter};
  }
  std::span<const Counted> View() const { return {pids_.data(), size_}; }

 private:
  std::array<Counted, kComparedPids> pids_{};
  size_t size_ = 0;
};

enum class Across { Continues, Breaks, Unknown };

// Whether the packets after a sector boundary (`available` bytes of them,
// LookAheadBytes at most) carry on the counts of those before it. Every PID
// numbers its packets with payload modulo 16, so a stream that goes on
// shows the next number of each PID it just used within a few packets,
// while another file's packets, or stale ones of an older recording, number
// theirs on their own: a PID of theirs matches by chance one time in 16, so
// most of the compared PIDs must agree. Unknown when none of those PIDs
// turns up soon enough to tell.
Across CountsAcross(const RecentPackets& before, const uint8_t* after, int64_t available,
                    const Layout& layout) {
  int goesOn = 0;
  int breaks = 0;
  for (const Counted& last : before.View()) {
    for (int64_t at = layout.sync; at + kPacketBody <= available; at += layout.packet) {
      const std::optional<Packet> packet = ReadPacket(after + at);
      if (!packet) break;
      if (packet->pid != last.pid || !packet->payload || packet->errored) continue;
      if (packet->discontinuity || packet->counter == ((last.counter + 1) & 0x0F))
        ++goesOn;
      else
        ++breaks;
      break;
    }
  }
  if (goesOn > breaks) return Across::Continues;
  return breaks > 0 ? Across::Breaks : Across::Unknown;
}

// Whether the start merely goes on from the packets lying right before it
// on the volume: a stream repeats its tables all along, and many of them
// fall on a sector start. Bytes before that are not packets in step with
// the start (another file's, or none that can be read), or only padding,
// continue nothing; packets whose PIDs do not turn up after it leave the
// start inside, as the walk would carry on over that boundary.
bool ContinuesTheStreamBefore(ScanContext& context, int64_t startOffset, RunCursor& in,
                              const Layout& layout) {
  const int64_t packets = std::min(kLookBehind, startOffset / layout.packet);
  if (packets == 0) return false;
  const int64_t span = packets * layout.packet;
  std::vector<uint8_t> bytes(static_cast<size_t>(span));
  if (context.Read(bytes.data(), static_cast<int32_t>(span), startOffset - span) != 0) return false;
  // The packets in step with the start, back to the first that is not one.
  int64_t first = packets;
  while (first > 0 && ReadPacket(bytes.data() + (first - 1) * layout.packet + layout.sync)) --first;
  RecentPackets before;
  for (int64_t i = first; i < packets; ++i)
    before.Add(*ReadPacket(bytes.data() + i * layout.packet + layout.sync));
  if (before.View().empty()) return false;
  const int64_t after =
      std::min<int64_t>(in.Held(), LookAheadBytes(layout, context.bytesPerSector));
  return CountsAcross(before, in.Data(), after, layout) != Across::Breaks;
}

// A PES packet begins in this one: the stream carries media, not just tables.
bool BeginsPes(const Packet& packet, const uint8_t* p) {
  return packet.unitStart && packet.payload && packet.pid >= kFirstElementaryPid &&
         packet.pid != kNullPid && packet.payloadAt + 3 <= kPacketBody &&
         p[packet.payloadAt] == 0 && p[packet.payloadAt + 1] == 0 && p[packet.payloadAt + 2] == 1;
}

struct WalkEnd {
  int64_t length = -1;  // -1: refused for `why`
  bool cutShort = false;
  Refusal why = Refusal::StructureBroken;
};

// The stream ends before the first packet without its sync byte, and at a
// sector boundary after which the counts break: another file starts there,
// or stale packets of an older one, which belong to nothing here. A damaged
// broadcast loses packets anywhere; only at a sector boundary (one packet
// in 128, or in 8 with timestamps) does a loss end the file, and the
// packets after it would prove nothing of this file anyway.
WalkEnd WalkPackets(RunCursor& in, const Layout& layout) {
  const int64_t s = in.Run().Context().bytesPerSector;
  const int64_t lookAhead = LookAheadBytes(layout, s);
  RecentPackets recent;
  int64_t total = 0;  // the file's bytes walked
  bool media = false;
  const auto end = [&](bool cutShort) {
    if (!media) return WalkEnd{-1, false, cutShort ? Refusal::Truncated : Refusal::StructureBroken};
    return WalkEnd{total, cutShort};
  };
  for (;;) {
    const WindowLoad loaded = in.Hold(layout.packet);
    if (loaded != WindowLoad::Done) {
      // A sector that cannot be read, or the range ending inside a packet
      // that has begun, cuts the stream short; the range ending between
      // packets is as much as can be told of its end.
      const bool begun = in.Held() > layout.sync && in.Data()[layout.sync] == kSync;
      return end(loaded == WindowLoad::Failed || begun);
    }
    const std::optional<Packet> packet = ReadPacket(in.Data() + layout.sync);
    if (!packet) return end(false);
    if (total > 0 && total % s == 0) {
      in.Need(lookAhead);  // what is missing is not compared
      const int64_t after = std::min<int64_t>(in.Held(), lookAhead);
      if (CountsAcross(recent, in.Data(), after, layout) == Across::Breaks) return end(false);
    }
    recent.Add(*packet);
    media = media || BeginsPes(*packet, in.Data() + layout.sync);
    in.Advance(layout.packet);
    total += layout.packet;
    in.ReportProgress();
  }
}

// A stream repeats its first table all along: those starts say nothing of
// where clusters begin.
// A PAT's first section, two more packets after it; with a 4-byte arrival
// clock before each.
constexpr SampleBytes kPatStart[] = {{.at = 0, .bytes = "\x47\x40\x00\x10\x00\x00\xB0"sv},
                                     {.at = 188, .bytes = "\x47"},
                                     {.at = 376, .bytes = "\x47"}};
constexpr SampleBytes kTimedPatStart[] = {{.at = 4, .bytes = "\x47\x40\x00\x10\x00\x00\xB0"sv},
                                          {.at = 196, .bytes = "\x47"},
                                          {.at = 388, .bytes = "\x47"}};
constexpr TypeCodeRole kTransportStreamStartCodes[] = {
    {.code = MpegTsPat,
     .carve = CarveTransportStream,
     .pass = CarvePass::First,
     .phaseWeight = 0.0f,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kPatStart},
    {.code = M2tsPat,
     .carve = CarveTransportStream,
     .pass = CarvePass::First,
     .phaseWeight = 0.0f,
     .recognisedFrom = RuleSet::Extended,
     .carvedFrom = RuleSet::Extended,
     .sample = kTimedPatStart},
};
constexpr const char* kTransportStreamExtensions[] = {kPlain.extension, kTimed.extension};

}  // namespace

constinit const FileFormat kTransportStreamFileFormat{
    .name = "MPEG transport stream",
    .recognise = RecogniseTransportStream,
    .codes = kTransportStreamCodes,
};

constinit const FileFormat kTransportStreamStartFileFormat{
    .name = "MPEG transport stream",
    .recognise = RecogniseStreamStart,
    .codes = kTransportStreamStartCodes,
    .extensions = kTransportStreamExtensions,
};

CarveResult CarveTransportStream(ScanContext& context, int64_t startOffset) {
  SectorRun run(context, startOffset);
  if (!run.Begin()) return run.NotBegun();
  RunCursor in(run);
  const FileTypeCode code = RecogniseStreamStart(in.Data());
  if (code == kNoType) return CarveResult::Refused(Refusal::Signature);
  const Layout& layout = code == M2tsPat ? kTimed : kPlain;
  in.Need(LookAheadBytes(layout, context.bytesPerSector));
  if (ContinuesTheStreamBefore(context, startOffset, in, layout))
    return CarveResult::Refused(Refusal::Signature);
  const WalkEnd end = WalkPackets(in, layout);
  if (end.length < 0) return CarveResult::Refused(end.why);
  run.TrimRun(end.length);
  run.Commit();
  return KeepFile(context, DemuxedMedia({.place = PlaceOf(run, end.length),
                                         .extension = layout.extension,
                                         .cutShort = end.cutShort}));
}

}  // namespace snapsalvage
