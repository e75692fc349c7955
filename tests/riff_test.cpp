#include "carvers/containers/riff.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::TempFolder;

constexpr int64_t kS = 512;

// A file made by ffmpeg from a lavfi source, made once per test run; empty
// when ffmpeg is missing.
const std::vector<uint8_t>& Ffmpeg(const std::string& arguments, const std::string& extension) {
  static std::map<std::string, std::vector<uint8_t>> made;
  const std::string key = arguments + extension;
  if (auto it = made.find(key); it != made.end()) return it->second;
  TempFolder folder;
  const std::string path = folder.Path() + "fixture" + extension;
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments + " '" + path + "' 2>/dev/null";
  std::vector<uint8_t> bytes;
  if (std::system(command.c_str()) == 0) bytes = testing::ReadWholeFile(path);
  return made[key] = bytes;
}

const std::vector<uint8_t>& Avi(bool large = false) {
  return Ffmpeg(large ? "-f lavfi -i testsrc=duration=4:size=160x120:rate=10 -c:v rawvideo -pix_fmt yuv420p"
                      : "-f lavfi -i testsrc=duration=2:size=160x120:rate=10 -c:v mpeg4",
                ".avi");
}

const std::vector<uint8_t>& Wav() { return Ffmpeg("-f lavfi -i sine=duration=1", ".wav"); }

int64_t Sectors(int64_t bytes) { return (bytes + kS - 1) / kS; }

std::vector<uint8_t> Image(int64_t sectors, int64_t at, const std::vector<uint8_t>& bytes,
                           uint8_t filler = 0xA5) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors * kS), filler);
  std::memcpy(image.data() + at * kS, bytes.data(), bytes.size());
  return image;
}

// The file laid from sector `at` on, stepping over the sectors in `holes`.
std::vector<uint8_t> ImageWithHoles(int64_t sectors, int64_t at, const std::vector<uint8_t>& bytes,
                                    const std::set<int64_t>& holes) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors * kS), 0x5A);
  for (size_t done = 0; done < bytes.size(); ++at) {
    if (holes.count(at)) continue;
    const size_t piece = std::min<size_t>(kS, bytes.size() - done);
    std::memcpy(image.data() + at * kS, bytes.data() + done, piece);
    done += piece;
  }
  return image;
}

std::vector<int64_t> Marked(const CarverBench& bench) {
  std::vector<int64_t> marked;
  for (int64_t n = 0; n <= bench.bitmap.LastSector(); ++n)
    if (bench.bitmap.IsSectorMarked(n)) marked.push_back(n);
  return marked;
}

std::vector<int64_t> Span(int64_t first, int64_t count) {
  std::vector<int64_t> sectors;
  for (int64_t n = first; n < first + count; ++n) sectors.push_back(n);
  return sectors;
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

std::string OutputName(int64_t sector, const char* extension) {
  return RescuedFileName(sector * kS) + extension;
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
    CarverBench bench(Image(at + Sectors(c.bytes.size()) + 20, at, c.bytes));
    CarveRiff(bench.context, at * kS);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(at, c.extension)});
    EXPECT_EQ(bench.output.Read(OutputName(at, c.extension)), c.bytes);
    EXPECT_EQ(Marked(bench), Span(at, Sectors(c.bytes.size())));
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

// The walk reads the first sector and nothing else, however long the file;
// writing it reads it again.
TEST(CarveRiff, ReadsOnlyTheFirstSector) {
  const std::vector<uint8_t>& avi = Avi(true);
  if (avi.empty()) GTEST_SKIP() << "ffmpeg is missing";
  ASSERT_GT(Sectors(avi.size()), 1000);
  CarverBench bench(Image(Sectors(avi.size()) + 8, 2, avi));
  // No file can be written there, so every read counted is the walk's.
  bench.settings.outputFolder = bench.output.Path() + "missing/";
  bench.source->reads = 0;
  CarveRiff(bench.context, 2 * kS);
  EXPECT_EQ(bench.source->reads, 1);
  EXPECT_EQ(Marked(bench), Span(2, Sectors(avi.size())));
  EXPECT_EQ(bench.context.savedFiles, 0);

  CarverBench written(Image(Sectors(avi.size()) + 8, 2, avi));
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
    CarverBench bench(Image(12, 1, bytes));
    CarveRiff(bench.context, 1 * kS);
    EXPECT_EQ(Marked(bench), Span(1, c.sectors));
    const std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + c.length);
    EXPECT_EQ(bench.output.Read(OutputName(1, c.extension)), expected);
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

TEST(CarveRiff, StepsOverSectorsOfEarlierFiles) {
  if (Wav().empty()) GTEST_SKIP() << "ffmpeg is missing";
  const std::set<int64_t> holes = {5, 6, 40};
  CarverBench bench(ImageWithHoles(Sectors(Wav().size()) + 20, 2, Wav(), holes));
  for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
  CarveRiff(bench.context, 2 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(2, ".WAV")), Wav());
  EXPECT_EQ(Marked(bench), Span(2, Sectors(Wav().size()) + 3));
}

// A stated length of 2 GiB and more runs to the end of the range: the file
// is cut there, and the rest of its cluster is marked from there on.
TEST(CarveRiff, RangeEndingFirstShortensTheFile) {
  for (const uint32_t sizeField : {0x7FFFFFF8u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(sizeField);
    const std::vector<uint8_t> bytes = HandMadeRiff(sizeField, "AVI ", 10 * kS);
    CarverBench bench(Image(40, 2, bytes));
    bench.context.rangeLastSector = 9;
    bench.context.sectorsPerCluster = 4;
    bench.context.phase = 0;
    CarveRiff(bench.context, 2 * kS);
    const std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + 8 * kS);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".AVI")), expected);
    EXPECT_EQ(Marked(bench), Span(2, 10));  // 2-9 taken, 10-11 end the cluster
  }
}

TEST(CarveRiff, RejectsWithoutTrace) {
  std::vector<uint8_t> notRiff = HandMadeRiff(100, "AVI ", kS);
  std::memcpy(notRiff.data(), "RIFX", 4);
  {
    CarverBench bench(Image(8, 1, notRiff));
    CarveRiff(bench.context, 1 * kS);
    EXPECT_TRUE(Marked(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
  {
    CarverBench bench(Image(8, 1, HandMadeRiff(100, "AVI ", kS)), {1});
    CarveRiff(bench.context, 1 * kS);
    EXPECT_TRUE(Marked(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
  {
    CarverBench bench(Image(8, 1, HandMadeRiff(100, "AVI ", kS)));
    bench.bitmap.MarkSector(1);
    bench.source->reads = 0;
    CarveRiff(bench.context, 1 * kS);
    EXPECT_EQ(Marked(bench), std::vector<int64_t>{1});
    EXPECT_EQ(bench.source->reads, 0);
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

TEST(CarveCorelRiff, RescuesDrawingsAndReadsEverySector) {
  const std::vector<uint8_t> drawing = HandMadeRiff(5000 - 8, "CDR9", 5000);
  CarverBench bench(Image(30, 4, drawing));
  CarveCorelRiff(bench.context, 4 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(4, ".CDR")), drawing);
  EXPECT_EQ(Marked(bench), Span(4, Sectors(5000)));

  // Every sector is read on the walk: one that cannot be read rejects it.
  CarverBench damaged(Image(30, 4, drawing), {9});
  CarveCorelRiff(damaged.context, 4 * kS);
  EXPECT_TRUE(Marked(damaged).empty());
  EXPECT_TRUE(damaged.output.Files().empty());
}

// The cap is on the stated length, before any sector is taken: a range that
// ends early shortens an accepted drawing.
TEST(CarveCorelRiff, AcceptsUpTo100MiB) {
  for (const uint32_t sizeField : {104857592u, 104857593u}) {
    SCOPED_TRACE(sizeField);
    const std::vector<uint8_t> bytes = HandMadeRiff(sizeField, "CDRA", 6 * kS);
    CarverBench bench(Image(10, 1, bytes));
    bench.context.rangeLastSector = 6;
    CarveCorelRiff(bench.context, 1 * kS);
    if (sizeField == 104857592u) {
      EXPECT_EQ(Marked(bench), Span(1, 6));
      EXPECT_EQ(bench.output.Read(OutputName(1, ".CDR")), bytes);
    } else {
      EXPECT_TRUE(Marked(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
    }
  }
}

// A drawing far longer than the window the walk keeps comes back whole.
TEST(CarveCorelRiff, LongDrawingIsWrittenWhole) {
  const std::vector<uint8_t> drawing = HandMadeRiff(700 * kS - 8 + 3, "CDR6", 700 * kS + 3);
  CarverBench bench(Image(720, 5, drawing));
  CarveCorelRiff(bench.context, 5 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(5, ".CDR")), drawing);
  EXPECT_EQ(Marked(bench), Span(5, 701));
}

}  // namespace
}  // namespace snapsalvage
