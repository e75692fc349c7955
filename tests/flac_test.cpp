// FLAC under the extended rules: metadata blocks, then frame after frame up
// to the stated total samples (or to where no frame follows), each frame's
// header and CRC-16 held; the demux in the validator process; the classic
// rules' silence.
#include "carvers/containers/flac.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

const char* const kTone = "-f lavfi -i sine=frequency=440:duration=4:sample_rate=44100 ";

const Bytes& Mono() {
  return FfmpegFile(std::string(kTone) + "-f flac", ".flac");
}
// Noise compresses badly: long frames, escape codes and verbatim subframes.
const Bytes& Stereo24() {
  return FfmpegFile(
      "-f lavfi -i anoisesrc=duration=2:sample_rate=48000:amplitude=0.3 -f lavfi -i "
      "sine=duration=2:sample_rate=48000 -filter_complex amerge -c:a flac -sample_fmt s32 "
      "-bits_per_raw_sample 24 -compression_level 8 -f flac",
      ".flac");
}
// Written to a pipe, the stream cannot go back to state its total samples.
const Bytes& Unknown() {
  return MadeByScript("ffmpeg -nostdin -v error " + std::string(kTone) + "-f flac - > out");
}

uint64_t TotalSamples(const Bytes& flac) {
  return uint64_t(flac[21] & 0x0F) << 32 | uint64_t(flac[22]) << 24 | flac[23] << 16 |
         flac[24] << 8 | flac[25];
}

TEST(CarveFlac, RescuesFfmpegFilesByteForByte) {
  const struct {
    const char* name;
    const Bytes& file;
    uint8_t filler;
  } cases[] = {
      {"mono 16-bit", Mono(), 0x5A},
      {"stereo 24-bit noise", Stereo24(), 0xFF},
      // Where no frame header follows, a stream of unknown length ends.
      {"total samples unknown", Unknown(), 0x00},
      {"total samples unknown", Unknown(), 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) GTEST_SKIP() << "ffmpeg cannot write FLAC here";
    const Bytes image = ImageWith(SectorsFor(c.file.size()) + 6, {{2, c.file}}, c.filler);
    ASSERT_EQ(ClassifySector(image.data() + 2 * 512), kNoType);
    ASSERT_EQ(ClassifySector(image.data() + 2 * 512, RuleSet::Extended), Flac);
    ExtendedBench bench(image);
    const CarveResult result = CarveFlac(bench.context, 2 * 512);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".FLAC")), c.file);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.file.size())));
  }
  EXPECT_NE(TotalSamples(Mono()), 0u);
  EXPECT_EQ(TotalSamples(Unknown()), 0u);
}

// A file in two pieces with another file's sectors between them: the frames
// go on past the taken sectors.
TEST(CarveFlac, StepsRoundTakenSectors) {
  const Bytes& flac = Mono();
  if (flac.empty()) GTEST_SKIP() << "ffmpeg cannot write FLAC here";
  const std::set<int64_t> taken = {12, 13, 14};
  ExtendedBench bench(ImageWithHoles(SectorsFor(flac.size()) + 8, 2, flac, taken, 0x5A));
  for (const int64_t sector : taken) bench.bitmap.MarkSector(sector);
  const CarveResult result = CarveFlac(bench.context, 2 * 512);
  EXPECT_EQ(result.length, int64_t(flac.size()));
  EXPECT_EQ(bench.output.Read(OutputName(2, ".FLAC")), flac);
}

TEST(CarveFlac, CutShortOrDamaged) {
  const Bytes& flac = Mono();
  if (flac.empty()) GTEST_SKIP() << "ffmpeg cannot write FLAC here";
  {
    // The range ends inside a frame: the file ends with the last whole one.
    ExtendedBench bench(ImageWith(SectorsFor(flac.size()) + 3, {{1, flac}}));
    bench.context.rangeLastSector = 40;
    const CarveResult result = CarveFlac(bench.context, 512);
    EXPECT_GT(result.length, 30 * 512);
    EXPECT_LE(result.length, 40 * 512);
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".FLAC")),
              Bytes(flac.begin(), flac.begin() + result.length));
    ASSERT_EQ(bench.context.output->Records().size(), 1u);
    EXPECT_TRUE(bench.context.output->Records()[0].truncated);
  }
  // A byte changed inside a frame (its CRC-16 fails), a frame header's
  // check broken, the samples stated beyond what the frames hold: a file
  // that does not add up is not claimed.
  const size_t middle = flac.size() / 2;
  size_t header = middle;
  while (!(flac[header] == 0xFF && flac[header + 1] == 0xF8)) ++header;
  const struct {
    const char* name;
    size_t at;
    uint8_t flip;
  } damages[] = {
      {"frame body", middle, 0x10},
      {"frame header", header + 2, 0x01},
      {"total samples", 25, 0x01},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    Bytes damaged = flac;
    damaged[d.at] ^= d.flip;
    ExtendedBench bench(ImageWith(SectorsFor(flac.size()) + 3, {{1, damaged}}));
    EXPECT_EQ(CarveFlac(bench.context, 512).refusal, Refusal::StructureBroken);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
}

TEST(CarveFlac, OnlyTheExtendedRulesRescueIt) {
  const Bytes& flac = Stereo24();
  if (flac.empty()) GTEST_SKIP() << "ffmpeg cannot write FLAC here";
  // Decoded end to end by ffmpeg, which stops at the first error.
  ExpectOnlyTheExtendedRulesRescue(
      flac, ".FLAC", Verdict::Decoded, kTypeJpeg | kTypeRaw, [](const std::string& path) {
        EXPECT_EQ(
            std::system(("ffmpeg -nostdin -v quiet -xerror -i '" + path + "' -f null -").c_str()),
            0);
      });
}

}  // namespace
}  // namespace snapsalvage
