#include "carvers/containers/mpeg_ps.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

using Bytes = std::vector<uint8_t>;

const std::string kMpeg1Args =
    "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 "
    "-c:v mpeg1video -c:a mp2 -f mpeg";
const std::string kMpeg2Args = "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f vob";

const std::string kMpegClip =
    "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 ";
const Bytes& Svcd() {
  return FfmpegFile(kMpegClip + "-f svcd", ".mpg");
}
// With a navigation pack at the start of every video unit, as on a DVD.
const Bytes& Dvd() {
  return FfmpegFile(kMpegClip + "-c:v mpeg2video -c:a mp2 -f dvd", ".vob");
}

#define REQUIRE_FIXTURE(bytes) \
  if ((bytes).empty()) GTEST_SKIP() << "ffmpeg is not available"

// An MPEG-1 program stream put together piece by piece.
struct Stream {
  Bytes bytes;
  // markerToClear: 0 none, 1 to 3 the marker bit after each clock piece.
  Stream& Pack(uint64_t scr, int markerToClear = 0) {
    uint8_t b[12] = {0,
                     0,
                     1,
                     0xBA,
                     static_cast<uint8_t>(0x20 | ((scr >> 30) & 7) << 1 | 1),
                     static_cast<uint8_t>(scr >> 22),
                     static_cast<uint8_t>(((scr >> 15) & 0x7F) << 1 | 1),
                     static_cast<uint8_t>(scr >> 7),
                     static_cast<uint8_t>((scr & 0x7F) << 1 | 1),
                     0x80,
                     0x1B,
                     0x83};
    if (markerToClear) b[markerToClear == 1 ? 4 : markerToClear == 2 ? 6 : 8] &= 0xFE;
    bytes.insert(bytes.end(), b, b + 12);
    return *this;
  }
  Stream& Mpeg2Pack(uint64_t scr = 0, int stuffing = 0) {
    const uint8_t b[14] = {0,
                           0,
                           1,
                           0xBA,
                           static_cast<uint8_t>(0x44 | (scr >> 27 & 0x38) | (scr >> 28 & 3)),
                           static_cast<uint8_t>(scr >> 20),
                           static_cast<uint8_t>((scr >> 12 & 0xF8) | 4 | (scr >> 13 & 3)),
                           static_cast<uint8_t>(scr >> 5),
                           static_cast<uint8_t>((scr << 3 & 0xF8) | 4),
                           0x01,
                           0x01,
                           0x89,
                           0xC3,
                           static_cast<uint8_t>(0xF8 | stuffing)};
    bytes.insert(bytes.end(), b, b + 14);
    bytes.insert(bytes.end(), static_cast<size_t>(stuffing), 0xFF);
    return *this;
  }
  // A packet of `total` bytes, start code and length field included.
  Stream& Packet(size_t total, uint8_t id = 0xE0) {
    const size_t length = total - 6;
    const uint8_t b[6] = {
        0, 0, 1, id, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    bytes.insert(bytes.end(), b, b + 6);
    bytes.resize(bytes.size() + length, 0x77);
    return *this;
  }
  Stream& EndCode() {
    const uint8_t b[4] = {0, 0, 1, 0xB9};
    bytes.insert(bytes.end(), b, b + 4);
    return *this;
  }
  size_t Size() const { return bytes.size(); }
};

const std::string kName = RescuedFileName(4 * 512) + ".MPG";

// A real stream, its sectors interrupted by two an earlier file holds and
// followed by zeros, comes back whole; the window is compacted on the way
// (the stream is far longer than 60 sectors) and the progress line follows.
TEST(MpegPsCarver, RescuesARealStreamAroundTakenSectors) {
  testing::UseEnglishTexts();
  const Bytes& file = FfmpegFile(kMpeg1Args, ".mpg");
  REQUIRE_FIXTURE(file);
  ASSERT_EQ(ClassifySector(file.data()), Mpeg1PsStart);
  const std::set<int64_t> taken = {10, 150};
  CarverBench bench(ImageWithHoles(SectorsFor(file.size()) + 40, 4, file, taken));
  for (const int64_t n : taken) bench.bitmap.MarkSector(n);

  CarveMpegPs(bench.context, 4 * 512);

  EXPECT_EQ(bench.output.Files(), std::vector<std::string>{kName});
  EXPECT_TRUE(bench.output.Read(kName) == file);
  std::vector<int64_t> marked = SectorSpan(4, SectorsFor(file.size()) + 2);
  EXPECT_EQ(MarkedSectors(bench), marked);
  EXPECT_EQ(bench.context.savedFiles, 1);
  EXPECT_EQ(bench.view.sector.rfind("Sector: 4, ", 0), 0u) << bench.view.sector;
}

// The MPEG-1 walk rescues no MPEG-2 stream; an MPEG-1 stream that the next
// file, an MPEG-2 stream, follows at once (its last packet ends on a sector
// boundary) ends where that file starts.
TEST(MpegPsCarver, Mpeg2Streams) {
  const Bytes& mpeg1 = FfmpegFile(kMpeg1Args, ".mpg");
  const Bytes& mpeg2 = FfmpegFile(kMpeg2Args, ".mpg");
  REQUIRE_FIXTURE(mpeg2);
  ASSERT_EQ(ClassifySector(mpeg2.data()), Mpeg2PsStart);
  ASSERT_EQ(mpeg1.size() % 512, 0u);
  Bytes both = mpeg1;
  both.insert(both.end(), mpeg2.begin(), mpeg2.end());
  CarverBench bench(ImageWith(SectorsFor(both.size()) + 8, {{4, both}}));

  CarveMpegPs(bench.context, SectorsFor(mpeg1.size()) * 512 + 4 * 512);
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_TRUE(MarkedSectors(bench).empty());

  CarveMpegPs(bench.context, 4 * 512);
  EXPECT_TRUE(bench.output.Read(kName) == mpeg1);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(mpeg1.size())));
}

struct WalkCase {
  const char* what;
  Stream stream;
  size_t expectedLength;  // 0: nothing kept
};

Stream Packs(std::initializer_list<uint64_t> clocks) {
  Stream s;
  for (const uint64_t clock : clocks) s.Pack(clock).Packet(30, 0xBB).Packet(2000).Packet(700, 0xC0);
  return s;
}

// Each stream is followed by zeros; the length is where the walk ends it.
TEST(MpegPsCarver, WhereTheWalkEndsTheStream) {
  const size_t pack = Packs({0}).Size();
  Stream badMarker[3];
  for (int m = 0; m < 3; ++m) badMarker[m] = Packs({0, 3000});
  for (int m = 0; m < 3; ++m) badMarker[m].Pack(6000, m + 1).Packet(800);
  Stream mpeg2 = Packs({0, 3000});
  mpeg2.Mpeg2Pack().Packet(800);
  Stream ended = Packs({0, 3000});
  ended.EndCode();
  Stream noClock;
  noClock.Pack(0, 2).Packet(900);
  Stream noStartCode = Packs({0});
  noStartCode.bytes.insert(noStartCode.bytes.end(), {0, 0, 2, 0xE0, 0, 0});
  WalkCase cases[] = {
      {"clocks rising by up to 800000", Packs({0, 1, 800001, 1600001, 1600002}), 5 * pack},
      {"the same clock twice", Packs({0, 3000, 3000, 6000}), 2 * pack},
      {"a jump of 800001", Packs({0, 3000, 803001}), 2 * pack},
      {"a clock that falls", Packs({0, 5000, 4000}), 2 * pack},
      {"first marker bit clear", badMarker[0], 2 * pack},
      {"second marker bit clear", badMarker[1], 2 * pack},
      {"third marker bit clear", badMarker[2], 2 * pack},
      {"an MPEG-2 pack later on", mpeg2, 2 * pack},
      {"end code: a 6-byte packet", ended, 2 * pack + 6},
      {"first pack without a clock", noClock, 0},
      {"not a start code", noStartCode, pack},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    CarverBench bench(ImageWith(SectorsFor(c.stream.Size()) + 10, {{4, c.stream.bytes}}));
    CarveMpegPs(bench.context, 4 * 512);
    if (c.expectedLength == 0) {
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_TRUE(MarkedSectors(bench).empty());
      continue;
    }
    const Bytes expected(c.stream.bytes.begin(),
                         c.stream.bytes.begin() + std::min(c.expectedLength, c.stream.Size()));
    Bytes got = bench.output.Read(kName);
    EXPECT_EQ(got.size(), c.expectedLength);
    got.resize(std::min(got.size(), expected.size()));
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(c.expectedLength)));
  }
}

// A packet whose first bytes straddle a sector boundary brings more than a
// sector of it into the window before its tail is skipped; the walk must
// still land on the next start code.
TEST(MpegPsCarver, PacketHeaderAcrossASectorBoundary) {
  Stream s;
  s.Pack(0).Packet(493).Packet(1539).Pack(900).Packet(3000).Packet(40);
  ASSERT_EQ(s.Size(), 505 + 1539 + 12 + 3040u);
  CarverBench bench(ImageWith(SectorsFor(s.Size()) + 10, {{4, s.bytes}}));
  CarveMpegPs(bench.context, 4 * 512);
  EXPECT_TRUE(bench.output.Read(kName) == s.bytes);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(s.Size())));
}

// Running out of data keeps the unfinished packet as far as it was taken
// and read: to the range's end, or to the sector before one that cannot be
// read, which is given back.
TEST(MpegPsCarver, RunningOutOfData) {
  Stream longPacket;
  longPacket.Pack(0).Packet(60000);
  CarverBench rangeEnds(ImageWith(44, {{4, longPacket.bytes}}));
  CarveMpegPs(rangeEnds.context, 4 * 512);
  EXPECT_TRUE(rangeEnds.output.Read(kName) ==
              Bytes(longPacket.bytes.begin(), longPacket.bytes.begin() + 40 * 512));
  EXPECT_EQ(MarkedSectors(rangeEnds), SectorSpan(4, 40));

  Stream small;
  small.Pack(0);
  for (int i = 0; i < 20; ++i) small.Packet(512);
  CarverBench unreadable(ImageWith(40, {{4, small.bytes}}), {10});
  CarveMpegPs(unreadable.context, 4 * 512);
  EXPECT_TRUE(unreadable.output.Read(kName) ==
              Bytes(small.bytes.begin(), small.bytes.begin() + 6 * 512));
  EXPECT_EQ(MarkedSectors(unreadable), SectorSpan(4, 6));

  CarverBench firstUnreadable(ImageWith(40, {{4, small.bytes}}), {4});
  CarveMpegPs(firstUnreadable.context, 4 * 512);
  EXPECT_TRUE(firstUnreadable.output.Files().empty());
  EXPECT_TRUE(MarkedSectors(firstUnreadable).empty());
}

// Under the extended rules an MPEG-2 stream comes back whole, as `.VOB`
// when it carries a DVD's navigation packets.
TEST(MpegPsCarver, Mpeg2StreamsUnderTheExtendedRules) {
  const struct {
    const char* name;
    const Bytes& file;
    const char* extension;
  } cases[] = {
      {"vob, no navigation packs", FfmpegFile(kMpeg2Args, ".mpg"), ".MPG"},
      {"svcd", Svcd(), ".MPG"},
      {"dvd", Dvd(), ".VOB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_FIXTURE(c.file);
    ASSERT_EQ(ClassifySector(c.file.data(), RuleSet::Extended), Mpeg2PsStart);
    for (const uint8_t filler : {0x00, 0xA5}) {
      ExtendedBench bench(ImageWith(SectorsFor(c.file.size()) + 8, {{4, c.file}}, filler));
      const CarveResult result = CarveMpeg2Ps(bench.context, 4 * 512);
      EXPECT_EQ(result.length, int64_t(c.file.size()));
      EXPECT_EQ(result.verdict, Verdict::Decoded);
      EXPECT_TRUE(bench.output.Read(OutputName(4, c.extension)) == c.file);
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(c.file.size())));
    }
  }
}

// A whole rescue: the navigation packs inside the DVD's stream start no
// files of their own.
TEST(MpegPsCarver, OnlyTheExtendedRulesRescueMpeg2Streams) {
  REQUIRE_FIXTURE(Svcd());
  REQUIRE_FIXTURE(Dvd());
  ExpectOnlyTheExtendedRulesRescue(Svcd(), ".MPG", Verdict::Decoded);
  ExpectOnlyTheExtendedRulesRescue(Dvd(), ".VOB", Verdict::Decoded);
}

// A DVD title's later VOB files begin with a navigation pack whose clock is
// not zero: a start of its own when nothing before runs into it, and none
// inside the stream, where the pack before it is the same stream's.
TEST(MpegPsCarver, StartsAtANavigationPackNoStreamRunsInto) {
  const Bytes& dvd = Dvd();
  REQUIRE_FIXTURE(dvd);
  size_t unit = 2048;
  while (unit < dvd.size() && ClassifySector(dvd.data() + unit, RuleSet::Extended) != DvdNavPack)
    unit += 2048;
  ASSERT_LT(unit, dvd.size()) << "no second video unit";
  EXPECT_EQ(ClassifySector(dvd.data() + unit), Mpeg2PsPack);

  const Bytes tail(dvd.begin() + long(unit), dvd.end());
  ExtendedBench alone(ImageWith(SectorsFor(tail.size()) + 8, {{4, tail}}));
  const CarveResult result = CarveDvdNavigationStart(alone.context, 4 * 512);
  EXPECT_EQ(result.length, int64_t(tail.size()));
  EXPECT_TRUE(alone.output.Read(OutputName(4, ".VOB")) == tail);

  ExtendedBench inside(ImageWith(SectorsFor(dvd.size()) + 8, {{4, dvd}}));
  const int64_t sector = 4 + int64_t(unit) / 512;
  EXPECT_EQ(CarveDvdNavigationStart(inside.context, sector * 512).refusal, Refusal::Signature);
  EXPECT_TRUE(MarkedSectors(inside).empty());
}

// Garbage or an MPEG-1 stream right after a pack ends the stream there; the
// range ending inside a packet keeps the pack header before it, cut short.
TEST(MpegPsCarver, Mpeg2StreamEndsAtTheLastWholePack) {
  const Bytes& svcd = Svcd();
  const Bytes& mpeg1 = FfmpegFile(kMpeg1Args, ".mpg");
  REQUIRE_FIXTURE(svcd);
  REQUIRE_FIXTURE(mpeg1);
  const size_t packs = 20 * 2048;
  ASSERT_EQ(ClassifySector(svcd.data() + packs), Mpeg2PsPack);
  const Bytes head(svcd.begin(), svcd.begin() + long(packs));
  Bytes garbage = head;
  garbage.resize(packs + 5000, 0xA5);
  Bytes thenMpeg1 = head;
  thenMpeg1.insert(thenMpeg1.end(), mpeg1.begin(), mpeg1.end());
  for (const auto& [name, image] :
       {std::pair<const char*, Bytes>{"garbage",
                                      ImageWith(SectorsFor(garbage.size()) + 8, {{4, garbage}})},
        {"an MPEG-1 stream", ImageWith(SectorsFor(thenMpeg1.size()) + 8, {{4, thenMpeg1}})}}) {
    SCOPED_TRACE(name);
    ExtendedBench bench(image);
    const CarveResult result = CarveMpeg2Ps(bench.context, 4 * 512);
    EXPECT_EQ(result.length, int64_t(packs));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_TRUE(bench.output.Read(OutputName(4, ".MPG")) == head);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(packs)));
  }

  // The range ends 100 bytes into pack 20, whose header is whole.
  ExtendedBench ending(ImageWith(4 + SectorsFor(packs + 100), {{4, svcd}}));
  const CarveResult result = CarveMpeg2Ps(ending.context, 4 * 512);
  const size_t kept = packs + 14 + (svcd[packs + 13] & 7);
  EXPECT_EQ(result.length, int64_t(kept));
  EXPECT_EQ(result.verdict, Verdict::Structure);
  EXPECT_TRUE(ending.output.Read(OutputName(4, ".MPG")) ==
              Bytes(svcd.begin(), svcd.begin() + long(kept)));
}

// Hand-made MPEG-2 streams, each followed by zeros; the length is where the
// walk ends it, 0 when it keeps nothing.
TEST(MpegPsCarver, WhereTheMpeg2WalkEndsTheStream) {
  const auto packs = [](std::initializer_list<uint64_t> clocks) {
    Stream s;
    for (const uint64_t clock : clocks)
      s.Mpeg2Pack(clock).Packet(30, 0xBB).Packet(2000).Packet(700, 0xC0);
    return s;
  };
  const size_t pack = packs({0}).Size();
  Stream stuffed;
  stuffed.Mpeg2Pack(0, 7).Packet(900).Mpeg2Pack(100, 3).Packet(900, 0xC0);
  Stream ended = packs({0, 3000});
  ended.EndCode().Mpeg2Pack(6000).Packet(800);
  Stream mpeg1After = packs({0, 3000});
  mpeg1After.Pack(6000).Packet(800);
  Stream sequenceHeader = packs({0});
  sequenceHeader.bytes.insert(sequenceHeader.bytes.end(), {0, 0, 1, 0xB3, 0x0A, 0x00});
  Stream noMedia;
  noMedia.Mpeg2Pack(0).Packet(30, 0xBB).Packet(2000, 0xBE);
  Stream privateAudio;
  privateAudio.Mpeg2Pack(0).Packet(2000, 0xBD);
  const WalkCase cases[] = {
      {"clocks rising by up to 800000", packs({0, 1, 800001, 1600001}), 4 * pack},
      {"the same clock twice", packs({0, 3000, 3000}), 2 * pack},
      {"a jump of 800001", packs({0, 3000, 803001}), 2 * pack},
      {"a clock that falls", packs({0, 5000, 4000}), 2 * pack},
      {"stuffing after pack headers", stuffed, stuffed.Size()},
      {"end code", ended, 2 * pack + 4},
      {"an MPEG-1 pack later on", mpeg1After, 2 * pack},
      {"a start code that is no packet", sequenceHeader, pack},
      {"no audio or video packet", noMedia, 0},
      {"private stream 1 audio", privateAudio, privateAudio.Size()},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.what);
    ExtendedBench bench(ImageWith(SectorsFor(c.stream.Size()) + 10, {{4, c.stream.bytes}}));
    const CarveResult result = CarveMpeg2Ps(bench.context, 4 * 512);
    if (c.expectedLength == 0) {
      EXPECT_EQ(result.refusal, Refusal::StructureBroken);
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_TRUE(MarkedSectors(bench).empty());
      continue;
    }
    EXPECT_EQ(result.length, int64_t(c.expectedLength));
    EXPECT_TRUE(bench.output.Read(kName) ==
                Bytes(c.stream.bytes.begin(), c.stream.bytes.begin() + long(c.expectedLength)));
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(c.expectedLength)));
  }
}

}  // namespace
}  // namespace snapsalvage
