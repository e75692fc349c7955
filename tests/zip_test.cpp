#include "carvers/containers/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "carvers/classifier.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

constexpr int64_t kS = 512;
constexpr int64_t kReadAhead = 65536;  // bytes per device read of the source cache

// Debian's python3 carries python3-docx and python3-openpyxl, whatever
// python3 comes first on the PATH.
const char kPlainZip[] = R"(yes 'a line of text to squeeze' | head -c 40000 > a.txt
head -c 200000 /dev/urandom > b.bin && head -c 5000 /dev/urandom > c.bin
zip -q out.zip a.txt b.bin c.bin && mv out.zip out)";
const char kStoredZip[] = R"(for i in 1 2 3; do head -c 1048576 /dev/urandom > big$i.bin; done
echo small > small.txt && zip -q -0 out.zip big1.bin small.txt big2.bin big3.bin && mv out.zip out)";
const char kDocx[] = R"(/usr/bin/python3 - <<'EOF'
import docx
d = docx.Document()
for i in range(300): d.add_paragraph("paragraph %d " % i * 20)
d.save("out")
EOF)";
const char kOpenpyxlXlsx[] = R"(/usr/bin/python3 - <<'EOF'
import openpyxl
wb = openpyxl.Workbook()
for i in range(2000): wb.active.append([i, i * 1.5, "row %d" % i])
wb.save("out")
EOF)";
// The same workbook repacked with [Content_Types].xml first, as office
// suites write it.
const std::string kXlsxContentTypesFirst = std::string(kOpenpyxlXlsx) + R"(
mkdir p && cd p && unzip -q ../out && rm ../out
zip -q -X -D ../o.zip '[Content_Types].xml' && zip -q -X -D -r ../o.zip . -x '[Content_Types].xml'
mv ../o.zip ../out)";
const char kPptxPackage[] = R"(mkdir -p _rels ppt/slides
printf '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>' > '[Content_Types].xml'
printf '<?xml version="1.0"?><Relationships/>' > _rels/.rels
printf '<?xml version="1.0"?><p:presentation/>' > ppt/presentation.xml
head -c 30000 /dev/urandom > ppt/slides/slide1.xml
zip -q -X -D out.zip '[Content_Types].xml' _rels/.rels ppt/presentation.xml ppt/slides/slide1.xml
mv out.zip out)";
const char kCorelZip[] =
    R"(mkdir -p content META-INF && head -c 300000 /dev/urandom > content/riffData.cdr
echo '<meta/>' > META-INF/metadata.xml
zip -q -D out.zip content/riffData.cdr META-INF/metadata.xml && mv out.zip out)";
// Part names alone do not make an Office document.
const char kWordFolderZip[] = R"(mkdir word && echo hello > word/document.xml
zip -q -D out.zip word/document.xml && mv out.zip out)";
const char kLongComment[] =
    R"(yes 'commented' | head -c 3000 > a.txt && zip -q out.zip a.txt && mv out.zip out
/usr/bin/python3 -c 'import zipfile; z = zipfile.ZipFile("out", "a"); z.comment = b"c" * 65535; z.close()')";
const char kDataDescriptor[] =
    R"(head -c 3000 /dev/urandom > r.bin && zip -q -fd out.zip r.bin && mv out.zip out)";
const char kZip64[] =
    R"(head -c 3000 /dev/urandom > r.bin && zip -q -fz out.zip r.bin && mv out.zip out)";

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

struct Entry {
  std::string name;
  std::vector<uint8_t> data;
};

// A valid archive of stored entries, for layouts that must fall on exact
// offsets.
std::vector<uint8_t> StoredZip(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out, central;
  for (const Entry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    const uint32_t size = static_cast<uint32_t>(e.data.size());
    const uint32_t nameLength = static_cast<uint32_t>(e.name.size());
    Put32(out, 0x04034B50);
    for (uint32_t v : {10u, 0u, 0u, 0u, 0u}) Put16(out, v);
    Put32(out, crc), Put32(out, size), Put32(out, size), Put16(out, nameLength), Put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.data.begin(), e.data.end());
    Put32(central, 0x02014B50);
    for (uint32_t v : {20u, 10u, 0u, 0u, 0u, 0u}) Put16(central, v);
    Put32(central, crc), Put32(central, size), Put32(central, size);
    for (uint32_t v : {nameLength, 0u, 0u, 0u, 0u}) Put16(central, v);
    Put32(central, 0), Put32(central, offset);
    central.insert(central.end(), e.name.begin(), e.name.end());
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  Put32(out, 0x06054B50);
  for (uint32_t v : {0u, 0u, uint32_t(entries.size()), uint32_t(entries.size())}) Put16(out, v);
  Put32(out, static_cast<uint32_t>(central.size())), Put32(out, centralOffset), Put16(out, 0);
  return out;
}

std::vector<uint8_t> Counting(size_t bytes) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = uint8_t(i * 7 + 3);
  return data;
}

using Carver = CarveFunction;

struct Routed {
  FileTypeCode code;
  Carver carve;
};
constexpr Routed kRoutes[] = {{Zip, CarveZip}, {CorelZip, CarveCorelZip}, {Ooxml, CarveOoxml}};

// Each package goes to the carver its first entry's name picks, and comes
// back whole under the extension its central directory's names call for.
TEST(CarveZipFamily, RescuesRealPackagesByteForByte) {
  struct Case {
    const char* name;
    std::string script;
    FileTypeCode code;
    const char* extension;
  };
  const Case cases[] = {
      {"zip, deflated and stored", kPlainZip, Zip, ".ZIP"},
      {"python-docx", kDocx, Ooxml, ".DOCX"},
      {"openpyxl, content types listed last", kOpenpyxlXlsx, Zip, ".XLSX"},
      {"xlsx, content types first", kXlsxContentTypesFirst, Ooxml, ".XLSX"},
      {"pptx package", kPptxPackage, Ooxml, ".PPTX"},
      {"CorelDRAW", kCorelZip, CorelZip, ".CDR"},
      {"word/ without content types", kWordFolderZip, Zip, ".ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = MadeByScript(c.script);
    if (bytes.empty()) GTEST_SKIP() << "zip, unzip, python3-docx or python3-openpyxl is missing";
    ASSERT_EQ(ClassifySector(bytes.data()), c.code);
    Carver carve = nullptr;
    for (const Routed& r : kRoutes)
      if (r.code == c.code) carve = r.carve;
    // Unrelated bytes follow the archive: it ends after its last record.
    const int64_t at = 3;
    CarverBench bench(ImageWith(at + SectorsFor(bytes.size()) + 20, {{at, bytes}}, 0xA5));
    carve(bench.context, at * kS);
    EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(at, c.extension)});
    EXPECT_EQ(bench.output.Read(OutputName(at, c.extension)), bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(bytes.size())));
    EXPECT_EQ(bench.context.savedFiles, 1);
  }
}

// The skipping walk reads each record's header and its last sectors, so a
// large archive costs a few device reads per entry; the reading walk reads
// it all. Both hold the same sectors.
TEST(CarveZipFamily, SkippingWalkReadsOnlyHeadersAndTails) {
  const std::vector<uint8_t>& bytes = MadeByScript(kStoredZip);
  if (bytes.empty()) GTEST_SKIP() << "zip is missing";
  const int64_t fileReads = static_cast<int64_t>(bytes.size()) / kReadAhead;
  struct Case {
    Carver carve;
    int64_t atMost, atLeast;
  };
  // Four entries, a central directory of four records and its end.
  for (const Case& c : {Case{CarveZip, 10, 1}, Case{CarveOoxml, fileReads + 3, fileReads}}) {
    CarverBench bench(ImageWith(SectorsFor(bytes.size()) + 8, {{2, bytes}}, 0xA5));
    // No file can be written there, so every read counted is the walk's.
    bench.settings.outputFolder = bench.output.Path() + "missing/";
    bench.source->reads = 0;
    c.carve(bench.context, 2 * kS);
    EXPECT_LE(bench.source->reads, c.atMost);
    EXPECT_GE(bench.source->reads, c.atLeast);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(bytes.size())));
  }
}

// A fixed header that straddles a sector boundary leaves more of its record
// in the window than its start suggests: skipping must count from what the
// window holds, or the next header is looked for in a sector never read.
TEST(CarveZip, HeadersAcrossSectorBoundaries) {
  for (const size_t headerAt : {31, 300, 481, 482, 483, 500, 511, 512 + 490}) {
    for (const size_t body : {980, 990, 1000, 1023, 1024, 1030, 1500, 2047, 2048, 5000}) {
      SCOPED_TRACE(::testing::Message() << "header at " << headerAt << ", body " << body);
      const std::vector<uint8_t> bytes =
          StoredZip({{"a", Counting(headerAt - 31)}, {"b", Counting(body)}, {"c", Counting(700)}});
      CarverBench bench(ImageWith(SectorsFor(bytes.size()) + 6, {{1, bytes}}, 0xA5));
      CarveZip(bench.context, 1 * kS);
      EXPECT_EQ(bench.output.Read(OutputName(1, ".ZIP")), bytes);
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(bytes.size())));
    }
  }
}

TEST(CarveZipFamily, StepsOverSectorsOfEarlierFiles) {
  const std::vector<uint8_t>& bytes = MadeByScript(kStoredZip);
  if (bytes.empty()) GTEST_SKIP() << "zip is missing";
  // Inside the first body, right where the second header falls, in the
  // central directory: `last` is the file's last sector, holes included.
  const int64_t last = 2 + SectorsFor(bytes.size()) + 3;
  const std::set<int64_t> holes = {2 + 1000, 2 + 2049, 2 + 2050, last - 2};
  for (const Carver carve : {CarveZip, CarveOoxml}) {
    CarverBench bench(ImageWithHoles(last + 10, 2, bytes, holes, 0x5A));
    for (const int64_t hole : holes) bench.bitmap.MarkSector(hole);
    carve(bench.context, 2 * kS);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".ZIP")), bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, last - 1));
  }
}

TEST(CarveZipFamily, LongestArchiveCommentIsPartOfTheFile) {
  const std::vector<uint8_t>& bytes = MadeByScript(kLongComment);
  if (bytes.empty()) GTEST_SKIP() << "zip or python3 is missing";
  ASSERT_EQ(std::vector<uint8_t>(bytes.end() - 3, bytes.end()), std::vector<uint8_t>(3, 'c'));
  for (const Carver carve : {CarveZip, CarveOoxml}) {
    CarverBench bench(ImageWith(SectorsFor(bytes.size()) + 30, {{1, bytes}}, 'c'));
    carve(bench.context, 1 * kS);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".ZIP")), bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(bytes.size())));
  }
}

// A record whose compressed size would wrap a 32-bit sum to nothing: the
// walk must move on and end at the range's end, never stand still.
std::vector<uint8_t> WithCompressedSize(std::vector<uint8_t> zip, uint32_t size) {
  for (int i = 0; i < 4; ++i) zip[18 + i] = uint8_t(size >> (8 * i));
  return zip;
}

TEST(CarveZipFamily, RejectsWithoutTrace) {
  const std::vector<uint8_t> good =
      StoredZip({{"a.txt", Counting(3000)}, {"b.txt", Counting(100)}});
  std::vector<uint8_t> unknownRecord = good;
  std::memcpy(unknownRecord.data() + 30 + 5 + 3000, "PK\x07\x08", 4);  // a data descriptor
  std::vector<uint8_t> notLocal = good;
  notLocal[2] = 5, notLocal[3] = 6;
  const std::vector<uint8_t>& dataDescriptor = MadeByScript(kDataDescriptor);
  const std::vector<uint8_t>& zip64 = MadeByScript(kZip64);
  if (dataDescriptor.empty() || zip64.empty()) GTEST_SKIP() << "zip is missing";
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    int64_t rangeEnd;  // last sector of the scan range, 0 for the image's end
    std::set<int64_t> bad;
  };
  const Case cases[] = {
      {"data descriptor (zip -fd)", dataDescriptor, 0, {}},
      {"ZIP64 sizes (zip -fz)", zip64, 0, {}},
      {"unknown record", unknownRecord, 0, {}},
      {"no local header first", notLocal, 0, {}},
      {"range ends in the central directory", good, 1 + SectorsFor(good.size()) - 2, {}},
      {"unreadable central directory", good, 0, {1 + SectorsFor(good.size()) - 1}},
      {"size wraps 32 bits to zero", WithCompressedSize(good, 0xFFFFFFFFu - 30 - 5 + 1), 0, {}},
      {"size of nearly 4 GiB", WithCompressedSize(good, 0xFFFFFFF0u), 0, {}},
  };
  for (const Case& c : cases) {
    for (const Carver carve : {CarveZip, CarveOoxml}) {
      SCOPED_TRACE(c.name);
      CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 40, {{1, c.bytes}}, 0xA5), c.bad);
      if (c.rangeEnd > 0) bench.context.rangeLastSector = c.rangeEnd;
      carve(bench.context, 1 * kS);
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_EQ(bench.context.savedFiles, 0);
    }
  }
}

// An Office package is read whole, each record held to 100 MiB; the walk
// keeps only its last sectors in memory.
TEST(CarveOoxml, RecordsUpTo100MiB) {
  constexpr int64_t kLimit = 104857600;
  const std::string name = "[Content_Types].xml";
  for (const int64_t record : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(record);
    const int64_t compressed = record - 30 - static_cast<int64_t>(name.size());
    std::vector<uint8_t> local;
    Put32(local, 0x04034B50);
    for (uint32_t v : {10u, 0u, 0u, 0u, 0u}) Put16(local, v);
    Put32(local, 0), Put32(local, uint32_t(compressed)), Put32(local, uint32_t(compressed));
    Put16(local, uint32_t(name.size())), Put16(local, 0);
    local.insert(local.end(), name.begin(), name.end());
    std::vector<uint8_t> tail;
    Put32(tail, 0x06054B50);
    for (uint32_t v : {0u, 0u, 0u, 0u}) Put16(tail, v);
    Put32(tail, 0), Put32(tail, uint32_t(record)), Put16(tail, 0);
    // Only the headers are laid down when the bound rejects before any data.
    const int64_t length = record <= kLimit ? record + static_cast<int64_t>(tail.size()) : kS;
    std::vector<uint8_t> image(static_cast<size_t>(SectorsFor(length) + 2) * kS, 0);
    std::memcpy(image.data(), local.data(), local.size());
    if (record <= kLimit) std::memcpy(image.data() + record, tail.data(), tail.size());
    CarverBench bench(std::move(image));
    CarveOoxml(bench.context, 0);
    if (record <= kLimit) {
      EXPECT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(0, ".ZIP")});
      EXPECT_EQ(std::filesystem::file_size(bench.output.Path() + OutputName(0, ".ZIP")), length);
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(0, SectorsFor(length)));
    } else {
      EXPECT_TRUE(MarkedSectors(bench).empty());
      EXPECT_TRUE(bench.output.Files().empty());
    }
  }
}

}  // namespace
}  // namespace snapsalvage
