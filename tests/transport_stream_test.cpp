// MPEG transport streams under the extended rules: packets while their sync
// bytes stand, the counts held across sector boundaries, a start inside a
// stream refused, and the classic rules' silence.
#include "carvers/containers/transport_stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "carvers/classifier.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

const std::string kClip =
    "-f lavfi -i testsrc=duration=2:size=160x120:rate=25 -f lavfi -i sine=duration=2 "
    "-c:v mpeg2video -c:a mp2 -f mpegts";

const Bytes& Ts() {
  return FfmpegFile(kClip, ".ts");
}
// Timestamped packets, padded to a multiple of 32 packets as AVCHD's are.
const Bytes& Mts() {
  return FfmpegFile(kClip + " -mpegts_m2ts_mode 1", ".m2ts");
}
// Another clip, video only, its counts starting afresh.
const Bytes& OtherMts() {
  return FfmpegFile(
      "-f lavfi -i testsrc2=duration=1:size=128x96:rate=25 -c:v mpeg2video -f mpegts "
      "-mpegts_m2ts_mode 1",
      ".m2ts");
}

#define REQUIRE_FIXTURE(bytes) \
  if ((bytes).empty()) GTEST_SKIP() << "ffmpeg cannot write transport streams here"

// `count` packets: a PAT every 16th, the others video on PID 0x100 whose
// every 8th begins a PES packet; both PIDs count from `counter`. `timed`
// puts a 4-byte arrival clock before each.
Bytes MadeStream(int count, bool timed, int counter = 0) {
  Bytes out;
  int counts[2] = {counter, counter};
  for (int i = 0; i < count; ++i) {
    if (timed) {
      const uint32_t clock = static_cast<uint32_t>(i) * 600;
      out.insert(out.end(),
                 {uint8_t(clock >> 24), uint8_t(clock >> 16), uint8_t(clock >> 8), uint8_t(clock)});
    }
    Bytes p(188, 0xFF);
    const bool pat = i % 16 == 0;
    const bool pes = i % 8 == 1;
    const int pid = pat ? 0 : 0x100;
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pat || pes ? 0x40 : 0) | pid >> 8);
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>(0x10 | (counts[pat ? 0 : 1]++ & 0x0F));
    if (pat) {
      const uint8_t section[] = {0x00, 0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1,
                                 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
      std::copy(std::begin(section), std::end(section), p.begin() + 4);
    } else if (pes) {
      const uint8_t start[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00};
      std::copy(std::begin(start), std::end(start), p.begin() + 4);
    }
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

TEST(CarveTransportStream, RescuesFfmpegStreamsByteForByte) {
  const struct {
    const char* name;
    const Bytes& file;
    FileTypeCode code;
    const char* extension;
  } cases[] = {
      {"188-byte packets", Ts(), MpegTsPat, ".TS"},
      {"192-byte packets", Mts(), M2tsPat, ".MTS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    REQUIRE_FIXTURE(c.file);
    // ffmpeg's first packet is its SDT, not the PAT.
    ASSERT_EQ(c.file[c.code == M2tsPat ? 6 : 2], 0x11);
    EXPECT_NE(ClassifySector(c.file.data()), c.code);
    ASSERT_EQ(ClassifySector(c.file.data(), RuleSet::Extended), c.code);
    for (const uint8_t filler : {0x00, 0xA5}) {
      ExtendedBench bench(ImageWith(SectorsFor(c.file.size()) + 8, {{2, c.file}}, filler));
      const CarveResult result = CarveTransportStream(bench.context, 2 * 512);
      EXPECT_EQ(result.length, int64_t(c.file.size()));
      EXPECT_EQ(result.verdict, Verdict::Decoded);
      EXPECT_EQ(bench.output.Read(OutputName(2, c.extension)), c.file);
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.file.size())));
    }
  }
}

// A whole rescue: the tables the stream repeats on sector starts inside it
// make no files of their own.
TEST(CarveTransportStream, OnlyTheExtendedRulesRescueThem) {
  REQUIRE_FIXTURE(Ts());
  REQUIRE_FIXTURE(Mts());
  ExpectOnlyTheExtendedRulesRescue(Ts(), ".TS", Verdict::Decoded);
  ExpectOnlyTheExtendedRulesRescue(Mts(), ".MTS", Verdict::Decoded);
}

// A camera's clip of seven packets whose first arrival clock is not zero.
TEST(CarveTransportStream, RescuesAnAvchdSample) {
  const std::string path = "/work/shared/samples/exiftool-M2TS.mts";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "no sample " << path;
  const Bytes sample = ReadWholeFile(path);
  ASSERT_EQ(sample.size(), 7 * 192u);
  ASSERT_EQ(ClassifySector(sample.data(), RuleSet::Extended), M2tsPat);
  ExtendedBench bench(ImageWith(12, {{3, sample}}));
  const CarveResult result = CarveTransportStream(bench.context, 3 * 512);
  EXPECT_EQ(result.length, int64_t(sample.size()));
  EXPECT_EQ(bench.output.Read(OutputName(3, ".MTS")), sample);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(3, 3));
}

// Garbage from a packet's start ends the stream before that packet; the
// range ending inside one cuts it short after the last whole one.
TEST(CarveTransportStream, EndsAtTheLastWholePacket) {
  for (const auto& [name, file, packet, extension] :
       {std::tuple<const char*, const Bytes&, size_t, const char*>{"188", Ts(), 188, ".TS"},
        {"192", Mts(), 192, ".MTS"}}) {
    SCOPED_TRACE(name);
    REQUIRE_FIXTURE(file);
    const size_t whole = 300 * packet;
    Bytes cut(file.begin(), file.begin() + long(whole));
    cut.resize(whole + 5000, 0xA5);
    ExtendedBench garbage(ImageWith(SectorsFor(cut.size()) + 8, {{2, cut}}, 0xA5));
    EXPECT_EQ(CarveTransportStream(garbage.context, 2 * 512).length, int64_t(whole));
    EXPECT_EQ(garbage.output.Read(OutputName(2, extension)),
              Bytes(cut.begin(), cut.begin() + long(whole)));
    EXPECT_EQ(MarkedSectors(garbage), SectorSpan(2, SectorsFor(whole)));

    // 100 sectors of the stream, then the range ends.
    ExtendedBench ending(ImageWith(102, {{2, file}}));
    const CarveResult result = CarveTransportStream(ending.context, 2 * 512);
    const size_t kept = 100 * 512 / packet * packet;
    EXPECT_EQ(result.length, int64_t(kept));
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(ending.output.Read(OutputName(2, extension)),
              Bytes(file.begin(), file.begin() + long(kept)));
  }
}

// A table on a sector start inside a stream goes on from the packets before
// it: no file starts there.
TEST(CarveTransportStream, RefusesAStartInsideAStream) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<int64_t> starts;  // sectors where a table begins
  };
  std::vector<Case> cases = {
      {"188-byte packets, PAT of packet 128", MadeStream(256, false), {47}},
      {"192-byte packets, PAT of packet 16", MadeStream(64, true), {6}},
  };
  const Bytes& mts = Mts();
  if (!mts.empty()) {
    Case real{"ffmpeg's 192-byte packets", mts, {}};
    for (size_t at = 3 * 512; at + 512 <= mts.size(); at += 3 * 512)
      if (ClassifySector(mts.data() + at, RuleSet::Extended) == M2tsPat)
        real.starts.push_back(int64_t(at / 512));
    EXPECT_FALSE(real.starts.empty()) << "no table of this clip begins on a sector start";
    cases.push_back(real);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = ImageWith(SectorsFor(c.stream.size()) + 8, {{2, c.stream}});
    for (const int64_t start : c.starts) {
      SCOPED_TRACE(start);
      const int64_t sector = 2 + start;
      ASSERT_NE(ClassifySector(image.data() + sector * 512, RuleSet::Extended), kNoType);
      ExtendedBench bench(image);
      EXPECT_EQ(CarveTransportStream(bench.context, sector * 512).refusal, Refusal::Signature);
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
    }
  }
}

// A stream that ends on a sector boundary with the next file's packets
// right after: the counts decide whether they are its own.
TEST(CarveTransportStream, SplitsStreamsLaidBackToBack) {
  // 128 packets of 188 bytes fill 47 sectors.
  const Bytes first = MadeStream(128, false);
  for (const auto& [name, counter, oneFile] :
       {std::tuple<const char*, int, bool>{"counts start afresh", 5, false},
        {"counts go on", 8, true}}) {
    SCOPED_TRACE(name);
    Bytes both = first;
    const Bytes second = MadeStream(128, false, counter);
    both.insert(both.end(), second.begin(), second.end());
    ExtendedBench bench(ImageWith(SectorsFor(both.size()) + 8, {{2, both}}));
    EXPECT_EQ(CarveTransportStream(bench.context, 2 * 512).length,
              int64_t(oneFile ? both.size() : first.size()));
    const CarveResult next = CarveTransportStream(bench.context, (2 + 47) * 512);
    EXPECT_EQ(next.Kept(), !oneFile);
    if (!oneFile) {
      EXPECT_EQ(bench.output.Read(OutputName(49, ".TS")), second);
    }
  }

  // ffmpeg's own, each padded with null packets to a multiple of 6144 bytes.
  const Bytes& a = Mts();
  const Bytes& b = OtherMts();
  REQUIRE_FIXTURE(a);
  REQUIRE_FIXTURE(b);
  ASSERT_EQ(a.size() % 512, 0u);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  ExtendedBench bench(ImageWith(SectorsFor(both.size()) + 8, {{2, both}}));
  const int64_t second = 2 + SectorsFor(a.size());
  const CarveResult former = CarveTransportStream(bench.context, 2 * 512);
  EXPECT_EQ(former.length, int64_t(a.size()));
  EXPECT_EQ(former.verdict, Verdict::Decoded);
  const CarveResult latter = CarveTransportStream(bench.context, second * 512);
  EXPECT_EQ(latter.length, int64_t(b.size()));
  EXPECT_EQ(latter.verdict, Verdict::Decoded);
  EXPECT_EQ(bench.output.Read(OutputName(2, ".MTS")), a);
  EXPECT_EQ(bench.output.Read(OutputName(second, ".MTS")), b);
}

}  // namespace
}  // namespace snapsalvage
