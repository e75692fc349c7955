#include "carvers/containers/ole.h"

#include <gtest/gtest.h>

#include <cstring>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

constexpr int64_t kReadAhead = 65536;  // bytes per device read of the source cache
constexpr uint32_t kFree = 0xFFFFFFFF, kEnd = 0xFFFFFFFE, kFatMark = 0xFFFFFFFD,
                   kDifatMark = 0xFFFFFFFC;

// libgsf's writer (gsf createole, from libgsf-bin): each file named becomes
// a stream of that name, each folder a storage.
std::string Gsf(const std::string& streams) {
  return "mkdir s && cd s && for f in " + streams +
         R"sh(; do mkdir -p "$(dirname "$f")" && head -c $((3000 + ${#f} * 997)) /dev/urandom > "$f"; done
gsf createole ../out *)sh";
}
const std::string kDoc = Gsf("WordDocument 1Table");
const std::string kXls = Gsf("Workbook");
const std::string kXls5 = Gsf("Book");
const std::string kPpt = Gsf("'PowerPoint Document' 'Current User'");
const std::string kOther = Gsf("Contents");
// A workbook holding an embedded text document: the kind is the outer one.
const std::string kEmbedding = Gsf("Workbook ObjectPool/_1/WordDocument");
// Past 109 FAT sectors the FAT is listed in a DIFAT sector.
const char kLargeDoc[] =
    R"(head -c 9000000 /dev/urandom > WordDocument && gsf createole out WordDocument)";
// An installer database from msitools: its stream names are encoded.
const char kMsi[] =
    R"(msibuild out -s Test && head -c 100000 /dev/urandom > blob && msibuild out -a Blob blob)";

// A hand-made compound file for layouts no writer produces: header, then
// `sectors` compound sectors. As made it has no FAT and no directory;
// Simple() gives it the usual layout.
struct Compound {
  std::vector<uint8_t> bytes;

  explicit Compound(uint32_t sectors) : bytes((sectors + 1) * 512, 0) {
    const uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(bytes.data(), signature, sizeof signature);
    Set(28, 0x0009FFFE);
    for (int i = 0; i < 109; ++i) HeaderDifat(i, kFree);
    Set(68, kEnd);
    Set(48, kEnd);
  }
  void Set(size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = uint8_t(value >> (8 * i));
  }
  void HeaderDifat(int i, uint32_t sector) { Set(76 + 4 * i, sector); }
  void FirstDirectory(uint32_t sector) { Set(48, sector); }
  void FirstDifat(uint32_t sector) { Set(68, sector); }
  // Entry i of compound sector n, which holds FAT or DIFAT entries.
  void Entry(uint32_t n, uint32_t i, uint32_t value) { Set((n + 1) * 512 + 4 * i, value); }
  void Fill(uint32_t n, uint32_t value) {
    for (uint32_t i = 0; i < 128; ++i) Entry(n, i, value);
  }
  void DirectoryEntry(uint32_t n, int index, const std::string& name, uint8_t type, uint32_t left,
                      uint32_t right, uint32_t child) {
    const size_t at = (n + 1) * 512 + index * 128;
    for (size_t i = 0; i < name.size(); ++i) bytes[at + 2 * i] = uint8_t(name[i]);
    bytes[at + 64] = uint8_t(2 * (name.size() + 1));
    bytes[at + 66] = type;
    Set(at + 68, left), Set(at + 72, right), Set(at + 76, child);
  }
  // Compound sector 0 the FAT, 1 the directory with one stream of that name
  // and data chained through 2 and on.
  static Compound Simple(uint32_t sectors, const std::string& stream = "Contents") {
    Compound c(sectors);
    c.Fill(0, kFree);
    c.Entry(0, 0, kFatMark);
    c.Entry(0, 1, kEnd);
    for (uint32_t n = 2; n < sectors; ++n) c.Entry(0, n, n + 1 < sectors ? n + 1 : kEnd);
    c.HeaderDifat(0, 0);
    c.FirstDirectory(1);
    c.DirectoryEntry(1, 0, "Root Entry", 5, kFree, kFree, 1);
    c.DirectoryEntry(1, 1, stream, 2, kFree, kFree, kFree);
    return c;
  }
};

TEST(CarveOle, RescuesRealCompoundFilesByteForByte) {
  struct Case {
    const char* name;
    std::string script;
    const char* extension;
    RuleSet rules = RuleSet::Classic;
  };
  const Case cases[] = {
      {"text document", kDoc, ".DOC"},
      {"workbook", kXls, ".XLS"},
      {"Excel 5 workbook", kXls5, ".XLS"},
      {"presentation", kPpt, ".PPT"},
      {"other streams", kOther, ".OLE"},
      {"workbook embedding a document", kEmbedding, ".XLS"},
      {"9 MB, DIFAT chain", kLargeDoc, ".DOC"},
      {"msibuild installer", kMsi, ".OLE"},
      // The extended rules name an installer by its root's class id, and
      // only an installer.
      {"msibuild installer, extended rules", kMsi, ".MSI", RuleSet::Extended},
      {"other streams, extended rules", kOther, ".OLE", RuleSet::Extended},
      {"text document, extended rules", kDoc, ".DOC", RuleSet::Extended},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = MadeByScript(c.script);
    if (bytes.empty()) GTEST_SKIP() << "gsf (libgsf-bin) or msibuild (msitools) is missing";
    ASSERT_EQ(ClassifySector(bytes.data()), OleCompound);
    // Unrelated bytes follow: the file ends with its last used sector.
    const int64_t at = 3;
    CarverBench bench(ImageWith(at + SectorsFor(bytes.size()) + 20, {{at, bytes}}, 0xA5));
    bench.settings.rules = c.rules;
    CarveOle(bench.context, at * kS);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(at, c.extension)});
    EXPECT_EQ(bench.output.Read(OutputName(at, c.extension)), bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(bytes.size())));
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

// The walk reads the header, the FAT, DIFAT and directory sectors; the
// sectors in between are taken without being read.
TEST(CarveOle, ReadsOnlyItsTables) {
  const std::vector<uint8_t>& bytes = MadeByScript(kLargeDoc);
  if (bytes.empty()) GTEST_SKIP() << "gsf (libgsf-bin) is missing";
  CarverBench bench(ImageWith(SectorsFor(bytes.size()) + 8, {{2, bytes}}, 0xA5));
  // No file can be written there, so every read counted is the walk's.
  bench.settings.outputFolder = bench.output.Path() + "missing/";
  bench.source->reads = 0;
  CarveOle(bench.context, 2 * kS);
  EXPECT_LE(bench.source->reads, 8);
  EXPECT_LT(8, static_cast<int64_t>(bytes.size()) / kReadAhead);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(bytes.size())));
}

// Compound sectors are numbered over the free sectors actually taken.
TEST(CarveOle, StepsOverSectorsOfEarlierFiles) {
  const std::vector<uint8_t>& bytes = MadeByScript(kDoc);
  if (bytes.empty()) GTEST_SKIP() << "gsf (libgsf-bin) is missing";
  // The file's last sector, with three holes inside it.
  const int64_t last = 2 + SectorsFor(bytes.size()) + 2;
  const std::set<int64_t> holes = {3, 10, last - 1};
  CarverBench bench(ImageWithHoles(last + 10, 2, bytes, holes, 0x5A));
  for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
  CarveOle(bench.context, 2 * kS);
  EXPECT_EQ(bench.output.Read(OutputName(2, ".DOC")), bytes);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, last - 1));
}

// With sectors larger than 512 bytes the file is every sector it takes: the
// last used compound sector rounded up to a whole source sector.
TEST(CarveOle, LargeSectorsRoundTheFileUp) {
  const std::vector<uint8_t>& bytes = MadeByScript(kDoc);
  if (bytes.empty()) GTEST_SKIP() << "gsf (libgsf-bin) is missing";
  constexpr int64_t kLarge = 4096;
  const int64_t sectors = (static_cast<int64_t>(bytes.size()) + kLarge - 1) / kLarge;
  std::vector<uint8_t> image(static_cast<size_t>((sectors + 4) * kLarge), 0xA5);
  std::memcpy(image.data() + kLarge, bytes.data(), bytes.size());
  const std::vector<uint8_t> expected(image.begin() + kLarge,
                                      image.begin() + (1 + sectors) * kLarge);
  CarverBench bench(std::move(image));
  bench.device.active.bytesPerSector = kLarge;
  bench.context.bytesPerSector = kLarge;
  bench.context.rangeLastSector = sectors + 3;
  CarveOle(bench.context, kLarge);
  EXPECT_EQ(bench.output.Read(RescuedFileName(kLarge) + ".DOC"), expected);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, sectors));
}

// FAT sectors listed in a DIFAT chain of 13 sectors (4 to 16): 1,652 FAT
// sectors in all, more than any file of 100 MiB needs. Sector 2 is listed
// at every place but the 1,600th (at1600) and those after it (at1601).
Compound LongFat(uint32_t at1600, uint32_t at1601) {
  Compound c = Compound::Simple(17);
  c.Entry(0, 2, kFatMark);  // sector 2: a FAT sector with every entry free
  c.Entry(0, 3, kFatMark);  // sector 3: only its last entry used
  for (uint32_t n = 4; n <= 16; ++n) c.Entry(0, n, kDifatMark);
  c.Fill(2, kFree);
  c.Fill(3, kFree);
  c.Entry(3, 127, kEnd);
  c.FirstDifat(4);
  uint32_t listed = 1;  // the header lists sector 0
  for (uint32_t d = 4; d <= 16; ++d) {
    for (uint32_t i = 0; i < 127; ++i) {
      ++listed;
      c.Entry(d, i, listed == 1600 ? at1600 : listed >= 1601 ? at1601 : 2);
    }
    c.Entry(d, 127, d < 16 ? d + 1 : kEnd);
  }
  return c;
}

TEST(CarveOle, HandMadeLayouts) {
  struct Case {
    const char* name;
    Compound file;
    int64_t length;  // of the rescued file, 0 when rejected
    const char* extension = ".OLE";
  };
  std::vector<Case> cases;
  cases.push_back({"usual layout", Compound::Simple(6, "WordDocument"), 7 * kS, ".DOC"});
  {
    Compound c = Compound::Simple(6);
    c.FirstDirectory(kEnd);
    cases.push_back({"no directory sector", c, 7 * kS});
  }
  {
    // Sectors 6 to 9 hold bytes the FAT does not use.
    Compound c = Compound::Simple(10);
    for (uint32_t n = 6; n < 10; ++n) c.Entry(0, n, kFree);
    cases.push_back({"last FAT entries free", c, 7 * kS});
  }
  {
    Compound c = Compound::Simple(6);
    c.Entry(0, 2, kFatMark);
    c.Fill(2, kFree);
    c.HeaderDifat(1, 2);
    c.HeaderDifat(3, 1);  // after the end of the list: never looked at
    c.HeaderDifat(4, 0x7FFFFFFF);
    cases.push_back({"header DIFAT 0, 2, free, garbage", c, 7 * kS});
  }
  {
    Compound c = Compound::Simple(6);
    c.HeaderDifat(1, 0);
    cases.push_back({"header DIFAT not increasing", c, 0});
  }
  {
    Compound c = Compound::Simple(6);
    c.HeaderDifat(0, 204799);
    cases.push_back({"FAT sector index beyond 100 MiB", c, 0});
  }
  {
    // Sector 3 is a DIFAT sector listing the FAT among free entries.
    Compound c = Compound::Simple(6);
    c.HeaderDifat(0, kFree);
    c.FirstDifat(3);
    c.Entry(0, 3, kDifatMark);
    c.Fill(3, kFree);
    c.Entry(3, 40, 0);
    c.Entry(3, 127, kEnd);
    cases.push_back({"DIFAT sector with free entries first", c, 7 * kS});
    c.Entry(3, 127, 3);
    cases.push_back({"DIFAT chain pointing at itself", c, 0});
  }
  {
    Compound c = Compound::Simple(6);
    c.Set(30, 12);
    cases.push_back({"sector shift 12", c, 0});
  }
  for (const uint32_t length : {20u, 21u}) {
    Compound c = Compound::Simple(length + 1);
    for (uint32_t n = 2; n <= length; ++n) c.Entry(0, n - 1, n);
    c.Entry(0, length, kEnd);
    cases.push_back({length == 20 ? "directory of 20 sectors" : "directory of 21 sectors", c,
                     length == 20 ? (length + 2) * kS : 0});
  }
  {
    Compound c = Compound::Simple(6);
    c.Entry(0, 1, 2);
    c.Entry(0, 2, 1);
    cases.push_back({"directory chain in a loop", c, 0});
  }
  {
    // The FAT sits at compound sector 200 and describes sectors 0 to 127:
    // the directory chain runs on to sector 150, which it cannot follow.
    Compound c(201);
    c.Fill(200, kFree);
    c.Entry(200, 0, kEnd);
    c.Entry(200, 1, 150);
    c.HeaderDifat(0, 200);
    c.FirstDirectory(1);
    cases.push_back({"FAT lookup past the FAT", c, 0});
  }
  cases.push_back({"FAT past 100 MiB, all free", LongFat(2, 2), 18 * kS});
  cases.push_back({"last used entry at 100 MiB + 512", LongFat(3, 2), 0});
  cases.push_back({"FAT sector past 100 MiB in use", LongFat(2, 3), 0});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = c.file.bytes;
    CarverBench bench(ImageWith(SectorsFor(bytes.size()) + 4, {{1, bytes}}, 0xA5));
    CarveOle(bench.context, 1 * kS);
    if (c.length == 0) {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      continue;
    }
    const std::vector<uint8_t> expected(bytes.begin(), bytes.begin() + c.length);
    EXPECT_EQ(bench.output.Read(OutputName(1, c.extension)), expected);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, c.length / kS));
  }
}

TEST(CarveOle, RejectsWithoutTrace) {
  Compound c = Compound::Simple(6);
  struct Case {
    const char* name;
    int64_t rangeEnd;  // last sector of the scan range, 0 for the image's end
    std::set<int64_t> bad;
  };
  for (const Case& k :
       {Case{"range ends before the last used sector", 5, {}},
        Case{"unreadable directory sector", 0, {3}}, Case{"unreadable header", 0, {1}}}) {
    SCOPED_TRACE(k.name);
    CarverBench bench(ImageWith(12, {{1, c.bytes}}, 0xA5), k.bad);
    if (k.rangeEnd > 0) bench.context.rangeLastSector = k.rangeEnd;
    CarveOle(bench.context, 1 * kS);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

}  // namespace
}  // namespace snapsalvage
