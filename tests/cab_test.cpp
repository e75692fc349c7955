// Cabinet files and 7z archives: both are as long as their header states,
// laid over the free sectors after the first, and share one set of tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "carvers/classifier.h"
#include "carvers/containers/cab.h"
#include "carvers/containers/seven_zip.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// Random-looking content, so that the archivers cannot shrink it much.
void WriteNoise(const std::string& path, size_t bytes, uint32_t seed) {
  std::vector<uint8_t> data(bytes);
  for (uint8_t& b : data) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  testing::WriteWholeFile(path, data);
}

// An archive made by a real tool from two files, kept between test runs;
// empty when the tool is missing. `{}` in the command is the archive.
const std::vector<uint8_t>& Archive(const std::string& command) {
  static std::map<std::string, std::vector<uint8_t>> made;
  if (auto it = made.find(command); it != made.end()) return it->second;
  return made[command] =
             testing::KeptFixture("noise.bin 40000 7, more.bin 9000 8: " + command, [&] {
               TempFolder folder;
               WriteNoise(folder.Path() + "noise.bin", 40000, 7);
               WriteNoise(folder.Path() + "more.bin", 9000, 8);
               std::string line = command;
               // Named .7z, as 7-Zip would otherwise add that extension.
               line.replace(line.find("{}"), 2, "'" + folder.Path() + "out.7z'");
               line =
                   "cd '" + folder.Path() + "' && " + line + " noise.bin more.bin >/dev/null 2>&1";
               std::vector<uint8_t> bytes;
               if (std::system(line.c_str()) == 0)
                 bytes = testing::ReadWholeFile(folder.Path() + "out.7z");
               return bytes;
             });
}

const std::vector<uint8_t>& GcabCabinet() {
  return Archive("gcab -c -z {}");
}
// libarchive writes format version 0.3, the one the classifier knows.
const std::vector<uint8_t>& Bsdtar7z() {
  return Archive("bsdtar --format 7zip -cf {}");
}
// 7-Zip itself writes version 0.4.
const std::vector<uint8_t>& SevenZip7z() {
  return Archive("7zz a -bd {}");
}

struct Kind {
  const char* name;
  CarveFunction carve;
  const char* extension;
  const std::vector<uint8_t>& (*realFile)();
};
const Kind kKinds[] = {
    {"cabinet", CarveCab, ".CAB", GcabCabinet},
    {"7z", Carve7z, ".7Z", Bsdtar7z},
};

TEST(CarveCabAnd7z, RescueRealArchivesReadingOnlyTheFirstSector) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<uint8_t>& file = kind.realFile();
    if (file.empty()) GTEST_SKIP() << "gcab or bsdtar is missing";
    const int64_t at = 3;
    const std::set<int64_t> holes = {5, 6, 60};
    const int64_t sectors = SectorsFor(file.size()) + static_cast<int64_t>(holes.size());
    const std::vector<uint8_t> image = ImageWithHoles(at + sectors + 20, at, file, holes, 0x5A);
    EXPECT_EQ(ClassifySector(image.data() + at * kS), kind.carve == CarveCab ? Cab : SevenZip);
    CarverBench bench(image);
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    bench.source->reads = 0;
    // No file can be written here, so every read counted is the walk's.
    bench.settings.outputFolder = bench.output.Path() + "missing/";
    kind.carve(bench.context, at * kS);
    EXPECT_EQ(bench.source->reads, 1);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, sectors));

    CarverBench written(image);
    for (const int64_t hole : holes) written.bitmap.MarkSector(hole);
    kind.carve(written.context, at * kS);
    EXPECT_EQ(written.output.Files(), std::vector<std::string>{OutputName(at, kind.extension)});
    EXPECT_EQ(written.output.Read(OutputName(at, kind.extension)), file);
    EXPECT_EQ(written.context.savedFiles, 1);
  }
}

// A current 7-Zip writes format version 0.4: the classifier does not offer
// it, and the carver refuses it when called.
TEST(Carve7z, CurrentSevenZipArchivesAreNotCandidates) {
  const std::vector<uint8_t>& file = SevenZip7z();
  if (file.empty()) GTEST_SKIP() << "7zz is missing";
  ASSERT_EQ(file[6], 0x00);
  ASSERT_EQ(file[7], 0x04);
  const std::vector<uint8_t> image = ImageWith(SectorsFor(file.size()) + 4, {{1, file}}, 0x5A);
  EXPECT_EQ(ClassifySector(image.data() + kS), kNoType);
  CarverBench bench(image);
  Carve7z(bench.context, 1 * kS);
  EXPECT_TRUE(MarkedSectors(bench).empty());
  EXPECT_TRUE(bench.output.Files().empty());
}

void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

std::vector<uint8_t> Counting(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

std::vector<uint8_t> HandMadeCab(uint32_t size, size_t bytes) {
  std::vector<uint8_t> cab = Counting(bytes);
  std::memcpy(cab.data(), "MSCF", 4);
  PutLe(cab, 4, 0, 4);
  PutLe(cab, 8, size, 4);
  return cab;
}

std::vector<uint8_t> HandMade7z(uint64_t nextOffset, uint64_t nextSize, size_t bytes,
                                uint8_t minor = 3) {
  std::vector<uint8_t> archive = Counting(bytes);
  const uint8_t signature[8] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, minor};
  std::memcpy(archive.data(), signature, 8);
  PutLe(archive, 12, nextOffset, 8);
  PutLe(archive, 20, nextSize, 8);
  return archive;
}

constexpr uint64_t kTopBit = 1ull << 63;

// The image ends 9 sectors after the start at sector 1, so any length beyond
// that is cut to the 9 sectors the range offers.
TEST(CarveCabAnd7z, FileIsTheStatedLengthOrWhatTheRangeOffers) {
  struct Case {
    const char* name;
    CarveFunction carve;
    std::vector<uint8_t> bytes;
    int64_t length;  // -1 rejected
  };
  const Case cases[] = {
      {"cabinet of 100 bytes", CarveCab, HandMadeCab(100, 3 * kS), 100},
      {"cabinet of 0 bytes", CarveCab, HandMadeCab(0, kS), 0},
      {"cabinet of exactly 2 S", CarveCab, HandMadeCab(2 * kS, 3 * kS), 2 * kS},
      {"cabinet of 4 GiB - 1", CarveCab, HandMadeCab(0xFFFFFFFFu, 9 * kS), 9 * kS},
      {"7z with next header at 1000, 200 long", Carve7z, HandMade7z(1000, 200, 3 * kS), 1232},
      {"7z with an empty next header", Carve7z, HandMade7z(0, 0, kS), 32},
      {"7z longer than the range", Carve7z, HandMade7z(40 * kS, 10, 9 * kS), 9 * kS},
      {"7z of length 2^63 - 1", Carve7z, HandMade7z(kTopBit - 33, 0, 9 * kS), 9 * kS},
      {"7z of length 2^63", Carve7z, HandMade7z(kTopBit - 32, 0, 9 * kS), -1},
      {"7z offset with the top bit", Carve7z, HandMade7z(kTopBit, 0, 9 * kS), -1},
      {"7z size with the top bit", Carve7z, HandMade7z(0, kTopBit | 5, 9 * kS), -1},
      // Modulo 2^64 these add up to 132 bytes.
      {"7z sum beyond 2^64", Carve7z, HandMade7z(~0ull - 99, 200, 9 * kS), -1},
      {"7z format version 0.4", Carve7z, HandMade7z(1000, 200, 3 * kS, 4), -1},
      {"7z format version 0.2", Carve7z, HandMade7z(1000, 200, 3 * kS, 2), -1},
      {"cabinet header on a 7z carver", Carve7z, HandMadeCab(100, kS), -1},
      {"7z header on a cabinet carver", CarveCab, HandMade7z(1000, 200, 3 * kS), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(10, {{1, c.bytes}}, 0x5A));
    c.carve(bench.context, 1 * kS);
    if (c.length < 0) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, std::max<int64_t>(1, SectorsFor(c.length))));
    const std::vector<std::string> files = bench.output.Files();
    ASSERT_EQ(files.size(), 1u);
    const std::vector<uint8_t> expected(c.bytes.begin(), c.bytes.begin() + c.length);
    EXPECT_EQ(bench.output.Read(files[0]), expected);
  }
}

// A range ending inside the file shortens it; the rest of its last cluster is
// marked from the last sector taken on.
TEST(CarveCabAnd7z, RangeEndingFirstShortensTheFile) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<uint8_t> bytes =
        kind.carve == CarveCab ? HandMadeCab(20 * kS, 20 * kS) : HandMade7z(20 * kS, 0, 20 * kS);
    CarverBench bench(ImageWith(40, {{2, bytes}}, 0x5A));
    bench.context.rangeLastSector = 9;
    bench.context.sectorsPerCluster = 4;
    bench.context.phase = 0;
    kind.carve(bench.context, 2 * kS);
    const std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + 8 * kS);
    EXPECT_EQ(bench.output.Read(OutputName(2, kind.extension)), expected);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, 10));  // 2-9 taken, 10-11 end the cluster
  }
}

TEST(CarveCabAnd7z, UnreadableFirstSectorLeavesNoTrace) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.name);
    const std::vector<uint8_t> bytes =
        kind.carve == CarveCab ? HandMadeCab(3 * kS, 3 * kS) : HandMade7z(2 * kS, 0, 3 * kS);
    CarverBench bench(ImageWith(8, {{1, bytes}}, 0x5A), {1});
    kind.carve(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

}  // namespace
}  // namespace snapsalvage
