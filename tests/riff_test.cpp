#include "carvers/containers/riff.h"

#include <gtest/gtest.h>

#include <cstring>

#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

const std::vector<uint8_t>& Avi(bool large = false) {
  return FfmpegFile(
      large ? "-f lavfi -i testsrc=duration=4:size=160x120:rate=10 -c:v rawvideo -pix_fmt yuv420p"
            : "-f lavfi -i testsrc=duration=2:size=160x120:rate=10 -c:v mpeg4",
      ".avi");
}

const std::vector<uint8_t>& Wav() {
  return FfmpegFile("-f lavfi -i sine=duration=1", ".wav");
}

// "RIFF", a size field, a form type and a body of counting bytes, `bytes`
// long in all.
std::vector<uint8_t> HandMadeRiff(uint32_t sizeField, const char* form, size_t bytes) {
  std::vector<uint8_t> riff(std::max<size_t>(bytes, 12));
  for (size_t i = 12; i < riff.size(); ++i) riff[i] = uint8_t(i * 7 + 1);
  std::memcpy(riff.data(), "RIFF", 4);
  for (int i = 0; i < 4; ++i) riff[4 + i] = uint8_t(sizeField >> (8 * i));
  std::memcpy(riff.data() + 8, form, 4);
  return riff;
}

TEST(CarveRiff, RescuesFfmpegFilesByteForByte) {
  if (Avi().empty() || Wav().empty()) GTEST_SKIP() << "ffmpeg is missing";
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    const char* extension;
  };
  for (const Case& c : {Case{"avi", Avi(), ".AVI"}, Case{"wav", Wav(), ".WAV"}}) {
    SCOPED_TRACE(c.name);
    const int64_t at = 3;
    CarverBench bench(ImageWith(at + SectorsFor(c.bytes.size()) + 20, {{at, c.bytes}}, 0xA5));
    CarveRiff(bench.context, at * kS);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(at, c.extension)});
    EXPECT_EQ(bench.output.Read(OutputName(at, c.extension)), c.bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(c.bytes.size())));
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

// The walk reads the first sector and nothing else, however long the file;
// writing it reads it again.
TEST(CarveRiff, ReadsOnlyTheFirstSector) {
  const std::vector<uint8_t>& avi = Avi(true);
  if (avi.empty()) GTEST_SKIP() << "ffmpeg is missing";
  ASSERT_GT(SectorsFor(avi.size()), 1000);
  CarverBench bench(ImageWith(SectorsFor(avi.size()) + 8, {{2, avi}}, 0xA5));
  // No file can be written there, so every read counted is the walk's.
  bench.settings.outputFolder = bench.output.Path() + "missing/";
  bench.source->reads = 0;
  CarveRiff(bench.context, 2 * kS);
  EXPECT_EQ(bench.source->reads, 1);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(avi.size())));
  EXPECT_EQ(bench.context.savedFiles, 0);

  CarverBench written(ImageWith(SectorsFor(avi.size()) + 8, {{2, avi}}, 0xA5));
  CarveRiff(written.context, 2 * kS);
  EXPECT_EQ(written.output.Read(OutputName(2, ".AVI")), avi);
}

TEST(CarveRiff, FileIsTheStatedLength) {
  struct Case {
    const char* name;
    uint32_t sizeField;
    const char* form;
    int64_t length;   // of the rescued file
    int64_t sectors;  // of the run
    const char* extension;
  };
  const Case cases[] = {
      {"size 0", 0, "WAVE", 8, 1, ".WAV"},
      {"wraps to 0", 0xFFFFFFF8u, "AVI ", 0, 1, ".AVI"},
      {"wraps to 7", 0xFFFFFFFFu, "AVI ", 7, 1, ".AVI"},
      {"exactly two sectors", 2 * kS - 8, "ACON", 2 * kS, 2, ".ANI"},
      {"one byte into the third", 2 * kS - 7, "CDXA", 2 * kS + 1, 3, ".DAT"},
      {"any other form", 100, "XYZ1", 108, 1, ".RIF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A second RIFF chunk follows the first (as in a long AVI): it is not
    // part of the file.
    std::vector<uint8_t> bytes = HandMadeRiff(c.sizeField, c.form, 4 * kS);
    const std::vector<uint8_t> next = HandMadeRiff(3 * kS, "AVIX", 20);
    if (c.length >= 12) std::memcpy(bytes.data() + c.length, next.data(), next.size());
    CarverBench bench(ImageWith(12, {{1, bytes}}, 0xA5));
    CarveRiff(bench.context, 1 * kS);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, c.sectors));
    const std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + c.length);
    EXPECT_EQ(bench.output.Read(OutputName(1, c.extension)), expected);
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

TEST(CarveRiff, StepsOverSectorsOfEarlierFiles) {
  if (Wav().empty()) GTEST_SKIP() << "ffmpeg is missing";
  const std::set<int64_t> holes = {5, 6, 40};
  CarverBench bench(ImageWithHoles(SectorsFor(Wav().size()) + 20, 2, Wav(), holes, 0x5A));
  for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
  CarveRiff(bench.context, 2 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(2, ".WAV")), Wav());
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(Wav().size()) + 3));
}

// A stated length of 2 GiB and more runs to the end of the range: the file
// is cut there, and the rest of its cluster is marked from there on.
TEST(CarveRiff, RangeEndingFirstShortensTheFile) {
  for (const uint32_t sizeField : {0x7FFFFFF8u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(sizeField);
    const std::vector<uint8_t> bytes = HandMadeRiff(sizeField, "AVI ", 10 * kS);
    CarverBench bench(ImageWith(40, {{2, bytes}}, 0xA5));
    bench.context.rangeLastSector = 9;
    bench.context.sectorsPerCluster = 4;
    bench.context.phase = 0;
    CarveRiff(bench.context, 2 * kS);
    const std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + 8 * kS);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".AVI")), expected);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, 10));  // 2-9 taken, 10-11 end the cluster
  }
}

TEST(CarveRiff, RejectsWithoutTrace) {
  std::vector<uint8_t> notRiff = HandMadeRiff(100, "AVI ", kS);
  std::memcpy(notRiff.data(), "RIFX", 4);
  {
    CarverBench bench(ImageWith(8, {{1, notRiff}}, 0xA5));
    CarveRiff(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
  {
    CarverBench bench(ImageWith(8, {{1, HandMadeRiff(100, "AVI ", kS)}}, 0xA5), {1});
    CarveRiff(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

TEST(CarveCorelRiff, RescuesDrawingsAndReadsEverySector) {
  const std::vector<uint8_t> drawing = HandMadeRiff(5000 - 8, "CDR9", 5000);
  CarverBench bench(ImageWith(30, {{4, drawing}}, 0xA5));
  CarveCorelRiff(bench.context, 4 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(4, ".CDR")), drawing);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(5000)));

  // Every sector is read on the walk: one that cannot be read rejects it.
  CarverBench damaged(ImageWith(30, {{4, drawing}}, 0xA5), {9});
  CarveCorelRiff(damaged.context, 4 * kS);
  EXPECT_TRUE(MarkedSectors(damaged).empty());
  EXPECT_TRUE(damaged.output.Files().empty());
}

// The cap is on the stated length, before any sector is taken: a range that
// ends early shortens an accepted drawing.
TEST(CarveCorelRiff, AcceptsUpTo100MiB) {
  for (const uint32_t sizeField : {104857592u, 104857593u}) {
    SCOPED_TRACE(sizeField);
    const std::vector<uint8_t> bytes = HandMadeRiff(sizeField, "CDRA", 6 * kS);
    CarverBench bench(ImageWith(10, {{1, bytes}}, 0xA5));
    bench.context.rangeLastSector = 6;
    CarveCorelRiff(bench.context, 1 * kS);
    if (sizeField == 104857592u) {
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, 6));
      EXPECT_EQ(bench.output.Read(OutputName(1, ".CDR")), bytes);
    } else {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
    }
  }
}

// A drawing far longer than the window the walk keeps comes back whole.
TEST(CarveCorelRiff, LongDrawingIsWrittenWhole) {
  const std::vector<uint8_t> drawing = HandMadeRiff(700 * kS - 8 + 3, "CDR6", 700 * kS + 3);
  CarverBench bench(ImageWith(720, {{5, drawing}}, 0xA5));
  CarveCorelRiff(bench.context, 5 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(5, ".CDR")), drawing);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(5, 701));
}

// Under the extended rules an AVI goes on with the "AVIX" chunks of OpenDML
// (ffmpeg writes them only past 1 GiB, so the shape is made by hand here),
// and an AVI or a WAVE is demuxed to check it.

// RIFF chunks of these forms and lengths, one after the other, each odd
// one followed by its pad byte.
std::vector<uint8_t> Chunks(std::initializer_list<std::pair<const char*, uint32_t>> chunks) {
  std::vector<uint8_t> out;
  for (const auto& [form, length] : chunks) {
    const std::vector<uint8_t> chunk = HandMadeRiff(length - 8, form, length);
    out.insert(out.end(), chunk.begin(), chunk.end());
    if (length % 2 == 1) out.push_back(0);
  }
  return out;
}

TEST(CarveRiffExtended, RescuesFfmpegFilesDemuxed) {
  if (Avi().empty() || Wav().empty()) GTEST_SKIP() << "ffmpeg is missing";
  for (const auto& [file, extension] : {std::pair{&Avi(), ".AVI"}, std::pair{&Wav(), ".WAV"}}) {
    SCOPED_TRACE(extension);
    ExtendedBench bench(ImageWith(SectorsFor(file->size()) + 10, {{3, *file}}, 0xA5));
    const CarveResult result = CarveRiff(bench.context, 3 * kS);
    EXPECT_EQ(result.length, int64_t(file->size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(3, extension)), *file);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(3, SectorsFor(file->size())));
  }
}

TEST(CarveRiffExtended, AviGoesOnWithItsAvixChunks) {
  std::vector<uint8_t> wrapped = Chunks({{"AVI ", 3000}});
  const std::vector<uint8_t> wrapping = HandMadeRiff(0xFFFFFFF8u, "AVIX", 600);
  wrapped.insert(wrapped.end(), wrapping.begin(), wrapping.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t length;  // under the extended rules; 0: refused
    bool cutShort;
    int64_t classic;  // the classic rules' file: the first chunk
    int64_t rangeLast = 59;
    std::set<int64_t> bad = {};
  };
  const Case cases[] = {
      {"two AVIX chunks", Chunks({{"AVI ", 3000}, {"AVIX", 5000}, {"AVIX", 2000}}), 10000, false,
       3000},
      {"odd chunks and their pad bytes", Chunks({{"AVI ", 1001}, {"AVIX", 1535}, {"AVIX", 700}}),
       1001 + 1 + 1535 + 1 + 700, false, 1001},
      {"a WAVE after it is another file", Chunks({{"AVI ", 3000}, {"WAVE", 1000}}), 3000, false,
       3000},
      {"an AVIX size below its header", wrapped, 3000, false, 3000},
      {"the range ends inside an AVIX", Chunks({{"AVI ", 3000}, {"AVIX", 40000}}), 20 * kS, true,
       3000, 20},
      {"the range ends where a chunk does", Chunks({{"AVI ", 3000}, {"AVIX", 4 * kS + 72}}),
       3000 + 4 * kS + 72, false, 3000, 10},
      // The chunks before are whole; the file ends with them.
      {"an AVIX's last sector unreadable",
       Chunks({{"AVI ", 3000}, {"AVIX", 5000}}),
       3000,
       true,
       3000,
       59,
       {1 + SectorsFor(8000) - 1}},
      {"a stated length without its form", HandMadeRiff(3, "AVI ", 2000), 0, false, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = ImageWith(60, {{1, c.bytes}}, 0xA5);
    ExtendedBench bench(image, c.bad);
    bench.context.rangeLastSector = c.rangeLast;
    const CarveResult result = CarveRiff(bench.context, 1 * kS);
    if (c.length == 0) {
      EXPECT_FALSE(result.Kept());
      EXPECT_TRUE(MarkedSectors(bench).empty());
    } else {
      EXPECT_EQ(result.length, c.length);
      EXPECT_EQ(result.verdict, Verdict::Structure);  // no demuxer reads these letters
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(c.length)));
      EXPECT_EQ(bench.output.Read(OutputName(1, ".AVI")),
                std::vector<uint8_t>(image.begin() + kS, image.begin() + kS + c.length));
      ASSERT_EQ(bench.context.output->Records().size(), 1u);
      EXPECT_EQ(bench.context.output->Records()[0].truncated, c.cutShort);
    }
    CarverBench classic(image);
    classic.context.rangeLastSector = c.rangeLast;
    EXPECT_EQ(CarveRiff(classic.context, 1 * kS).length, c.classic);
  }
}

// The chunks' interiors are taken unread: a sector in the middle of each
// that cannot be read is never asked for, and the file comes back whole.
TEST(CarveRiffExtended, ReadsOnlyTheChunksEnds) {
  const std::vector<uint8_t> file = Chunks(
      {{"AVI ", 700 * kS + 1}, {"AVIX", 900 * kS}, {"AVIX", 900 * kS + 3}, {"AVIX", 800 * kS}});
  const std::set<int64_t> unreadable = {2 + 350, 2 + 1100, 2 + 2000, 2 + 2800};
  ExtendedBench bench(ImageWith(SectorsFor(file.size()) + 10, {{2, file}}, 0xA5), unreadable);
  EXPECT_EQ(CarveRiff(bench.context, 2 * kS).length, int64_t(file.size()));
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(file.size())));
}

}  // namespace
}  // namespace snapsalvage
