// 7z archives under the extended rules: every format version 0.x, the start
// header's CRC-32 checked, nothing but the first sector read; the classic
// rules' outcome beside them.
#include "carvers/containers/seven_zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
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
  WriteWholeFile(path, data);
}

// An archive of a 300 KB file and a text made by a real tool, kept between test
// runs; empty when the tool is missing. `{}` in the command is the archive.
const std::vector<uint8_t>& Archive(const std::string& command) {
  static std::map<std::string, std::vector<uint8_t>> made;
  if (auto it = made.find(command); it != made.end()) return it->second;
  return made[command] = KeptFixture("noise.bin 300000 11, seq 1 3000: " + command, [&] {
           TempFolder folder;
           WriteNoise(folder.Path() + "noise.bin", 300000, 11);
           std::string line = command;
           line.replace(line.find("{}"), 2, "'" + folder.Path() + "out.7z'");
           line = "cd '" + folder.Path() + "' && seq 1 3000 >count.txt && " + line +
                  " noise.bin count.txt >/dev/null 2>&1";
           std::vector<uint8_t> bytes;
           if (std::system(line.c_str()) == 0) bytes = ReadWholeFile(folder.Path() + "out.7z");
           return bytes;
         });
}

// 7-Zip writes format version 0.4, its headers compressed or not.
const std::vector<uint8_t>& By7Zip() {
  return Archive("7zz a -bd {}");
}
const std::vector<uint8_t>& By7ZipPlainHeaders() {
  return Archive("7zz a -bd -mhc=off {}");
}
// libarchive writes version 0.3, the one the classic rules know.
const std::vector<uint8_t>& ByLibarchive() {
  return Archive("bsdtar --format 7zip -cf {}");
}

bool SevenZipTests(const std::string& path) {
  return std::system(("7zz t '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

// Real archives laid over free sectors with taken ones between: the classic
// rules take version 0.3 as always and pass 0.4 by; the extended rules take
// both whole, read the first sector only, and report
// them decoded; 7-Zip tests each rescued archive good.
TEST(Carve7z, RealArchivesUnderBothRuleSets) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>& (*made)();
    FileTypeCode classic;  // kNoType: not a candidate
    FileTypeCode extended;
  };
  const Case cases[] = {
      {"libarchive, version 0.3", ByLibarchive, SevenZip, SevenZip},
      {"7-Zip, version 0.4", By7Zip, kNoType, SevenZipAnyVersion},
      {"7-Zip, plain headers", By7ZipPlainHeaders, kNoType, SevenZipAnyVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& file = c.made();
    if (file.empty()) GTEST_SKIP() << "7zz or bsdtar is missing";
    const int64_t at = 3;
    const std::set<int64_t> holes = {5, 6, 400};
    const int64_t sectors = SectorsFor(file.size()) + static_cast<int64_t>(holes.size());
    const std::vector<uint8_t> image = ImageWithHoles(at + sectors + 20, at, file, holes, 0x5A);
    EXPECT_EQ(ClassifySector(image.data() + at * kS), c.classic);
    EXPECT_EQ(ClassifySector(image.data() + at * kS, RuleSet::Extended), c.extended);
    {
      CarverBench classic(image);
      for (const int64_t hole : holes) classic.bitmap.MarkSector(hole);
      const CarveResult result = Carve7z(classic.context, at * kS);
      EXPECT_EQ(result.Kept(), c.classic == SevenZip);
      EXPECT_EQ(result.verdict, Verdict::None);
      if (result.Kept()) {
        EXPECT_EQ(classic.output.Read(OutputName(at, ".7Z")), file);
      }
    }
    {
      // No file can be written here, so every read counted is the walk's:
      // the first sector's read-ahead.
      ExtendedBench bench(image);
      for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
      bench.settings.outputFolder = bench.output.Path() + "missing/";
      bench.source->reads = 0;
      EXPECT_TRUE(Carve7z(bench.context, at * kS).Kept());
      EXPECT_LE(bench.source->reads, 2);
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, sectors));
    }
    ExtendedBench bench(image);
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    const CarveResult result = Carve7z(bench.context, at * kS);
    EXPECT_EQ(result.length, static_cast<int64_t>(file.size()));
    EXPECT_EQ(result.verdict, Verdict::Structure);
    ASSERT_NE(OnlyRecord(bench), nullptr);
    EXPECT_EQ(OnlyRecord(bench)->verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(at, ".7Z")), file);
    EXPECT_TRUE(SevenZipTests(bench.output.Path() + OutputName(at, ".7Z")));
  }
}

void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// Gives the start header the CRC-32 of what it holds.
std::vector<uint8_t> StartHeaderMended(std::vector<uint8_t> archive) {
  PutLe(archive, 8, crc32(0, archive.data() + 12, 20), 4);
  return archive;
}

// An archive of nothing: a next header of 0 bytes right after the start
// header, whose CRC-32 is that of no bytes.
std::vector<uint8_t> EmptyArchive(uint8_t minor) {
  std::vector<uint8_t> archive = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C, 0x00, minor};
  archive.resize(32, 0);
  return StartHeaderMended(archive);
}

// What a check that fails does. The start header gives the length: one that
// does not check is refused, but for version 0.3, which the classic rules
// keep unchecked and so these do too (verdict structure). A next header that
// does not check leaves the length the start header proved: the archive is
// kept with the verdict structure, whatever its version.
TEST(Carve7z, FailedChecksRefuseOrLeaveTheVerdictStructure) {
  const std::vector<uint8_t>& v04 = By7Zip();
  const std::vector<uint8_t>& v03 = ByLibarchive();
  if (v04.empty() || v03.empty()) GTEST_SKIP() << "7zz or bsdtar is missing";
  const auto garbled = [](std::vector<uint8_t> bytes, size_t at) {
    bytes[at] ^= 0x40;
    return bytes;
  };
  std::vector<uint8_t> v02 = v04;
  v02[7] = 2;  // the start header's CRC-32 does not cover the version
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int64_t classic;  // length, -1 refused
    int64_t extended;
    Verdict verdict;
    Refusal refusal = Refusal::None;
  };
  const int64_t n04 = static_cast<int64_t>(v04.size());
  const int64_t n03 = static_cast<int64_t>(v03.size());
  const Case cases[] = {
      {"0.4, start header garbled", garbled(v04, 14), -1, -1, Verdict::None,
       Refusal::StructureBroken},
      {"0.3, start header garbled", garbled(v03, 9), n03, n03, Verdict::Structure},
      {"0.4, next header garbled", garbled(v04, v04.size() - 3), -1, n04, Verdict::Structure},
      {"0.3, next header garbled", garbled(v03, v03.size() - 3), n03, n03, Verdict::Structure},
      {"0.4, packed data garbled", garbled(v04, 5000), -1, n04, Verdict::Structure},
      {"version 0.2", v02, -1, n04, Verdict::Structure},
      {"0.4, empty archive", EmptyArchive(4), -1, 32, Verdict::Structure},
      {"0.3, empty archive", EmptyArchive(3), 32, 32, Verdict::Structure},
  };
  for (const Case& c : cases) {
    for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
      SCOPED_TRACE(std::string(c.name) + (rules == RuleSet::Classic ? ", classic" : ", extended"));
      CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 6, {{2, c.bytes}}, 0x5A));
      bench.settings.rules = rules;
      const CarveResult result = Carve7z(bench.context, 2 * kS);
      const int64_t expected = rules == RuleSet::Classic ? c.classic : c.extended;
      if (expected < 0) {
        EXPECT_FALSE(result.Kept());
        if (rules == RuleSet::Extended) {
          EXPECT_EQ(result.refusal, c.refusal);
        }
        EXPECT_TRUE(MarkedSectors(bench).empty());
        EXPECT_TRUE(bench.output.Files().empty());
        continue;
      }
      EXPECT_EQ(result.length, expected);
      EXPECT_EQ(bench.output.Read(OutputName(2, ".7Z")), c.bytes);
      if (rules == RuleSet::Classic) {
        EXPECT_EQ(result.verdict, Verdict::None);
        continue;
      }
      EXPECT_EQ(result.verdict, c.verdict);
      ASSERT_NE(OnlyRecord(bench), nullptr);
      EXPECT_EQ(OnlyRecord(bench)->verdict, c.verdict);
    }
  }
}

// A sector that cannot be read, in the packed data or in the next header,
// is never read by the walk: the archive still takes every sector of its
// stated length.
TEST(Carve7z, UnreadableSectorsLeaveTheStatedLengthTaken) {
  const std::vector<uint8_t>& file = By7Zip();
  if (file.empty()) GTEST_SKIP() << "7zz is missing";
  const int64_t sectors = SectorsFor(file.size());
  ASSERT_GT(sectors, 4);
  int64_t nextHeader = 0;  // its offset, after the 32-byte start header
  for (int i = 7; i >= 0; --i) nextHeader = nextHeader << 8 | file[12 + i];
  const int64_t nextHeaderSector = 1 + (32 + nextHeader) / kS;
  ASSERT_GT(nextHeaderSector, 2);
  for (const int64_t bad : {int64_t{2}, nextHeaderSector}) {
    SCOPED_TRACE(bad);
    ExtendedBench bench(ImageWith(sectors + 6, {{1, file}}, 0x5A), {bad});
    const CarveResult result = Carve7z(bench.context, 1 * kS);
    EXPECT_EQ(result.length, int64_t(file.size()));
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, sectors));
  }
}

// A range that ends before the stated length: the archive is written as far
// as it goes and marked truncated, its next header never seen.
TEST(Carve7z, CutShortUnderTheExtendedRules) {
  const std::vector<uint8_t>& file = By7Zip();
  if (file.empty()) GTEST_SKIP() << "7zz is missing";
  ExtendedBench bench(ImageWith(SectorsFor(file.size()) + 6, {{1, file}}, 0x5A));
  bench.context.rangeLastSector = 100;
  const CarveResult result = Carve7z(bench.context, 1 * kS);
  EXPECT_EQ(result.length, 100 * kS);
  EXPECT_EQ(result.verdict, Verdict::Structure);
  ASSERT_NE(OnlyRecord(bench), nullptr);
  EXPECT_TRUE(OnlyRecord(bench)->truncated);
  EXPECT_EQ(bench.output.Read(OutputName(1, ".7Z")),
            std::vector<uint8_t>(file.begin(), file.begin() + 100 * kS));
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, 100));
}

}  // namespace
}  // namespace snapsalvage
