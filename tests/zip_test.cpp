#include "carvers/containers/zip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>

#include "carvers/classifier.h"
#include "source/byte_order.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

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

// ---- The extended rules ----

// What each writer makes: data descriptors (signed, deflated, stored),
// Zip64 sizes and end records, and packages named by their contents.
// Every archive is proved whole by unzip before it is used.
const char kDescriptorZip[] =
    R"(yes 'described' | head -c 60000 > t.txt && head -c 9000 /dev/urandom > r.bin
zip -q -fd out.zip t.txt r.bin && mv out.zip out && unzip -tq out)";
// zip cannot seek back on a pipe: Zip64 sizes in a descriptor, Zip64 end
// records.
const char kPipedZip[] =
    R"({ head -c 200000 /dev/urandom; yes 'piped' | head -c 100000; } | zip -q - - | cat > out
unzip -tq out)";
const char kZip64Sizes[] =
    R"(yes 'sixty-four' | head -c 70000 > t.txt && head -c 5000 /dev/urandom > r.bin
zip -q -fz out.zip t.txt r.bin && mv out.zip out && unzip -tq out)";
// Every size and offset past 1000 bytes goes to Zip64 fields and records.
const char kPythonZip64[] = R"(/usr/bin/python3 - <<'PY'
import os, zipfile
zipfile.ZIP64_LIMIT = 1000
with zipfile.ZipFile("out", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", b"zip64 " * 5000)
    z.writestr("b.bin", os.urandom(3000), compress_type=zipfile.ZIP_STORED)
    z.writestr("c.txt", b"more " * 100)
PY
unzip -tq out)";
// Written to a stream that cannot seek: stored entries end where their
// descriptors say, 32-bit and (forced) 64-bit.
const char kPythonStreamed[] = R"(/usr/bin/python3 - <<'PY'
import io, os, zipfile
class Stream(io.RawIOBase):
    def __init__(self): self.bytes = bytearray()
    def writable(self): return True
    def write(self, b): self.bytes += b; return len(b)
s = Stream()
with zipfile.ZipFile(s, "w") as z:
    with z.open("stored.bin", "w") as f: f.write(os.urandom(5000))
    with z.open("wide.bin", "w", force_zip64=True) as f: f.write(os.urandom(700))
    with z.open("deflated.txt", "w") as f: f.write(b"deflated " * 4000)
    z.writestr(zipfile.ZipInfo("empty"), b"")
open("out", "wb").write(s.bytes)
PY
unzip -tq out)";
const char kJar[] =
    R"(mkdir -p classes/org/example && head -c 4000 /dev/urandom > classes/org/example/A.class
yes 'key=value' | head -c 8000 > classes/app.properties
jar cf out.jar -C classes . && mv out.jar out && unzip -tq out)";
const char kBzip2Entry[] = R"(yes 'bzipped' | head -c 30000 > t.txt && zip -q -Z bzip2 out.zip t.txt
mv out.zip out && unzip -tq out)";
// A package in the layout each of its kinds prescribes: `mimetype` first,
// stored, then the rest deflated.
std::string OpenPackage(const std::string& mimetype, bool mimetypeFirst = true,
                        bool mimetypeStored = true) {
  return R"(/usr/bin/python3 - <<'PY'
import zipfile
mimetype, first, stored = ")" +
         mimetype + R"(", )" + (mimetypeFirst ? "True" : "False") + ", " +
         (mimetypeStored ? "True" : "False") + R"(
with zipfile.ZipFile("out", "w", zipfile.ZIP_DEFLATED) as z:
    def put_mimetype():
        z.writestr("mimetype", mimetype,
                   compress_type=zipfile.ZIP_STORED if stored else zipfile.ZIP_DEFLATED)
    if first: put_mimetype()
    z.writestr("content.xml", "<office:document-content/>" * 300)
    z.writestr("META-INF/manifest.xml", "<manifest:manifest/>")
    if not first: put_mimetype()
PY
unzip -tq out)";
}
const char kEpub[] = R"(printf 'application/epub+zip' > mimetype && mkdir -p META-INF OEBPS
printf '<?xml version="1.0"?><container/>' > META-INF/container.xml
yes '<p>chapter</p>' | head -c 20000 > OEBPS/chapter.xhtml
zip -q -X -0 out.zip mimetype && zip -q -X -r out.zip META-INF OEBPS && mv out.zip out && unzip -tq out)";
const char kApk[] = R"(mkdir -p META-INF res && head -c 3000 /dev/urandom > AndroidManifest.xml
head -c 20000 /dev/urandom > classes.dex && echo 'Manifest-Version: 1.0' > META-INF/MANIFEST.MF
head -c 500 /dev/urandom > res/icon.png
zip -q -X -r out.zip AndroidManifest.xml classes.dex META-INF res && mv out.zip out && unzip -tq out)";
const char kManifestOnly[] = R"(head -c 3000 /dev/urandom > AndroidManifest.xml
zip -q -X out.zip AndroidManifest.xml && mv out.zip out)";

bool UnzipAccepts(const std::string& path) {
  return std::system(("unzip -tq '" + path + "' >/dev/null 2>&1").c_str()) == 0;
}

Carver CarverOf(FileTypeCode code) {
  for (const Routed& r : kRoutes)
    if (r.code == code) return r.carve;
  return nullptr;
}

// Each archive comes back whole, proved entry by entry, under the name its
// contents give it; the classic rules rescue and name what they did before
// (nullptr: refused, as before).
TEST(CarveZipExtended, RescuesEveryWriterProvedAndNamed) {
  struct Case {
    const char* name;
    std::string script;
    const char* extended;
    const char* classic;
  };
  const Case cases[] = {
      {"zip -fd: signed descriptors", kDescriptorZip, ".ZIP", nullptr},
      {"zip from a pipe: Zip64 descriptor and end records", kPipedZip, ".ZIP", nullptr},
      {"zip -fz: Zip64 sizes", kZip64Sizes, ".ZIP", nullptr},
      {"python, Zip64 forced", kPythonZip64, ".ZIP", nullptr},
      {"python to a stream: stored entries with descriptors", kPythonStreamed, ".ZIP", nullptr},
      {"jar", kJar, ".JAR", nullptr},
      {"plain zip", kPlainZip, ".ZIP", ".ZIP"},
      {"python-docx", kDocx, ".DOCX", ".DOCX"},
      {"CorelDRAW", kCorelZip, ".CDR", ".CDR"},
      {"OpenDocument text", OpenPackage("application/vnd.oasis.opendocument.text"), ".ODT", ".ZIP"},
      {"OpenDocument spreadsheet", OpenPackage("application/vnd.oasis.opendocument.spreadsheet"),
       ".ODS", ".ZIP"},
      {"OpenDocument presentation", OpenPackage("application/vnd.oasis.opendocument.presentation"),
       ".ODP", ".ZIP"},
      {"OpenDocument drawing", OpenPackage("application/vnd.oasis.opendocument.graphics"), ".ODG",
       ".ZIP"},
      {"OpenDocument template: no kind of its own",
       OpenPackage("application/vnd.oasis.opendocument.text-template"), ".ZIP", ".ZIP"},
      {"mimetype not first", OpenPackage("application/vnd.oasis.opendocument.text", false), ".ZIP",
       ".ZIP"},
      {"mimetype deflated", OpenPackage("application/vnd.oasis.opendocument.text", true, false),
       ".ZIP", ".ZIP"},
      {"EPUB", kEpub, ".EPUB", ".ZIP"},
      {"Android package", kApk, ".APK", ".ZIP"},
      {"Android manifest without code", kManifestOnly, ".ZIP", ".ZIP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = MadeByScript(c.script);
    // `jar` comes with a whole JDK, which a plain machine lacks: that case
    // alone is left out then.
    if (bytes.empty() && std::string(c.name) == "jar") continue;
    if (bytes.empty()) GTEST_SKIP() << "zip, unzip or python3 (with python3-docx) is missing";
    const FileTypeCode code = ClassifySector(bytes.data(), RuleSet::Extended);
    ASSERT_EQ(ClassifySector(bytes.data()), code);
    const Carver carve = CarverOf(code);
    ASSERT_NE(carve, nullptr);
    const int64_t at = 3;
    for (const RuleSet rules : {RuleSet::Extended, RuleSet::Classic}) {
      const bool extended = rules == RuleSet::Extended;
      SCOPED_TRACE(extended ? "extended" : "classic");
      CarverBench bench(ImageWith(at + SectorsFor(bytes.size()) + 20, {{at, bytes}}, 0xA5));
      bench.settings.rules = rules;
      const CarveResult result = carve(bench.context, at * kS);
      const char* extension = extended ? c.extended : c.classic;
      if (!extension) {
        EXPECT_FALSE(result.Kept());
        EXPECT_TRUE(bench.output.Files().empty());
        EXPECT_TRUE(MarkedSectors(bench).empty());
        continue;
      }
      EXPECT_EQ(result.verdict, extended ? Verdict::Decoded : Verdict::None);
      ASSERT_EQ(bench.output.Files(), std::vector<std::string>{OutputName(at, extension)});
      EXPECT_EQ(bench.output.Read(OutputName(at, extension)), bytes);
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(at, SectorsFor(bytes.size())));
      if (extended) {
        EXPECT_EQ(bench.context.output->Records().front().verdict, Verdict::Decoded);
        EXPECT_TRUE(UnzipAccepts(bench.output.Path() + OutputName(at, extension)));
      }
    }
  }
}

void Put64(std::vector<uint8_t>& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

std::vector<uint8_t> RawDeflate(const std::vector<uint8_t>& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> out(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

struct Described {
  std::vector<uint8_t> data;
  bool deflated;
  bool signature;  // the descriptor's own
};

// Entries whose sizes only their descriptors give, in the layouts no tool
// here writes (no signature).
std::vector<uint8_t> DescribedZip(const std::vector<Described>& entries) {
  std::vector<uint8_t> out, central;
  int index = 0;
  for (const Described& e : entries) {
    const std::string name = "entry" + std::to_string(index++);
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const std::vector<uint8_t> packed = e.deflated ? RawDeflate(e.data) : e.data;
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    const uint32_t method = e.deflated ? 8 : 0;
    Put32(out, 0x04034B50);
    for (uint32_t v : {20u, 8u, method, 0u, 0u}) Put16(out, v);
    Put32(out, 0), Put32(out, 0), Put32(out, 0), Put16(out, uint32_t(name.size())), Put16(out, 0);
    out.insert(out.end(), name.begin(), name.end());
    out.insert(out.end(), packed.begin(), packed.end());
    if (e.signature) Put32(out, 0x08074B50);
    Put32(out, crc), Put32(out, uint32_t(packed.size())), Put32(out, uint32_t(e.data.size()));
    Put32(central, 0x02014B50);
    for (uint32_t v : {20u, 20u, 8u, method, 0u, 0u}) Put16(central, v);
    Put32(central, crc), Put32(central, uint32_t(packed.size()));
    Put32(central, uint32_t(e.data.size()));
    for (uint32_t v : {uint32_t(name.size()), 0u, 0u, 0u, 0u}) Put16(central, v);
    Put32(central, 0), Put32(central, offset);
    central.insert(central.end(), name.begin(), name.end());
  }
  const uint32_t centralOffset = static_cast<uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  Put32(out, 0x06054B50);
  for (uint32_t v : {0u, 0u, uint32_t(entries.size()), uint32_t(entries.size())}) Put16(out, v);
  Put32(out, static_cast<uint32_t>(central.size())), Put32(out, centralOffset), Put16(out, 0);
  return out;
}

// Stored data that holds what looks like its own descriptor: sizes that
// count the bytes before it, a CRC-32 that is not theirs.
std::vector<uint8_t> WithDecoyDescriptor() {
  std::vector<uint8_t> data = Counting(3000);
  std::vector<uint8_t> decoy;
  Put32(decoy, 0x08074B50), Put32(decoy, 0xDEADBEEF), Put32(decoy, 1200), Put32(decoy, 1200);
  std::copy(decoy.begin(), decoy.end(), data.begin() + 1200);
  return data;
}

// Edge cases of the descriptors, each proved and whole.
TEST(CarveZipExtended, DescriptorsWithAndWithoutSignature) {
  struct Case {
    const char* name;
    std::vector<Described> entries;
  };
  const Case cases[] = {
      {"stored, unsigned", {{Counting(5000), false, false}, {Counting(10), false, false}}},
      {"deflated, unsigned", {{Counting(70000), true, false}, {Counting(3), true, true}}},
      {"stored, empty", {{{}, false, true}, {{}, false, false}}},
      {"a decoy inside stored data", {{WithDecoyDescriptor(), false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = DescribedZip(c.entries);
    CarverBench bench(ImageWith(SectorsFor(bytes.size()) + 4, {{1, bytes}}, 0x50));
    bench.settings.rules = RuleSet::Extended;
    const CarveResult result = CarveZip(bench.context, kS);
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".ZIP")), bytes);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(bytes.size())));
  }
}

// The offset of the local header of the entry named `name`.
size_t LocalHeaderOf(const std::vector<uint8_t>& zip, const std::string& name) {
  for (size_t i = 0; i + 30 + name.size() <= zip.size(); ++i)
    if (Le32(zip.data() + i) == 0x04034B50 && Le16(zip.data() + i + 26) == name.size() &&
        std::memcmp(zip.data() + i + 30, name.data(), name.size()) == 0)
      return i;
  return std::string::npos;
}

// An entry whose data fails its CRC-32 (or cannot be checked) leaves the
// archive kept for its structure, byte for byte: the other entries are
// still worth having.
TEST(CarveZipExtended, FailingOrUncheckedEntryGivesStructure) {
  const std::vector<uint8_t>& plain = MadeByScript(kPlainZip);
  const std::vector<uint8_t>& bzip2 = MadeByScript(kBzip2Entry);
  const std::vector<uint8_t>& python = MadeByScript(kPythonZip64);
  if (plain.empty() || bzip2.empty() || python.empty())
    GTEST_SKIP() << "zip (with bzip2), unzip or python3 is missing";
  const auto corrupted = [](std::vector<uint8_t> zip, const std::string& entry) {
    const size_t header = LocalHeaderOf(zip, entry);
    zip[header + 30 + Le16(zip.data() + header + 26) + Le16(zip.data() + header + 28) + 100] ^= 1;
    return zip;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"deflated entry corrupted", corrupted(plain, "a.txt")},
      {"stored Zip64 entry corrupted", corrupted(python, "b.bin")},
      {"bzip2 entry: no check here", bzip2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 4, {{2, c.bytes}}, 0xA5));
    bench.settings.rules = RuleSet::Extended;
    const CarveResult result = CarveZip(bench.context, 2 * kS);
    EXPECT_TRUE(result.Kept());
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".ZIP")), c.bytes);
    EXPECT_EQ(bench.context.output->Records().front().verdict, Verdict::Structure);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.bytes.size())));
  }
}

// `bytes` laid on the source from byte `at` on, over zeros.
std::vector<uint8_t> ImageAtByte(int64_t sectors, size_t at, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors * kS), 0);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
  return image;
}

// What the extended walk refuses leaves no trace, with its reason: an
// archive cut short, a start at a later entry (its true start lies before
// it, where the end records count from), sizes past the limit.
TEST(CarveZipExtended, RefusesWithItsReason) {
  const std::vector<uint8_t>& described = MadeByScript(kDescriptorZip);
  const std::vector<uint8_t>& piped = MadeByScript(kPipedZip);
  const std::vector<uint8_t>& python = MadeByScript(kPythonZip64);
  const std::vector<uint8_t>& streamed = MadeByScript(kPythonStreamed);
  if (described.empty() || piped.empty() || python.empty() || streamed.empty())
    GTEST_SKIP() << "zip, unzip or python3 is missing";
  // Laid so that a later entry begins on sector kAt (the image's last
  // sector is within the range), its archive's true start some bytes before.
  static constexpr int64_t kAt = 24;
  const auto laterEntry = [](const std::vector<uint8_t>& zip, const std::string& name) {
    const size_t entry = LocalHeaderOf(zip, name);
    EXPECT_LT(entry, size_t{kAt * kS});
    return ImageAtByte(kAt + SectorsFor(zip.size()) + 4, kAt * kS - entry, zip);
  };
  // The python archive's end record then says "see the Zip64 record".
  std::vector<uint8_t> pythonWideEnd = python;
  std::fill_n(pythonWideEnd.end() - 6, 4, 0xFF);
  // Zip64 sizes that reach past 8 GiB.
  std::vector<uint8_t> huge;
  Put32(huge, 0x04034B50);
  for (uint32_t v : {45u, 0u, 0u, 0u, 0u}) Put16(huge, v);
  Put32(huge, 0), Put32(huge, 0xFFFFFFFF), Put32(huge, 0xFFFFFFFF), Put16(huge, 1), Put16(huge, 20);
  huge.push_back('h');
  Put16(huge, 1), Put16(huge, 16), Put64(huge, uint64_t{9} << 30), Put64(huge, uint64_t{9} << 30);
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    int64_t start;     // sector
    int64_t rangeEnd;  // last sector of the scan range, 0 for the image's end
    std::set<int64_t> bad;
    Refusal why;
  };
  const auto at = [](const std::vector<uint8_t>& zip) {
    return ImageWith(kAt + SectorsFor(zip.size()) + 12, {{kAt, zip}}, 0xA5);
  };
  const Case cases[] = {
      {"later entry, descriptors",
       laterEntry(described, "r.bin"),
       kAt,
       0,
       {},
       Refusal::StructureBroken},
      {"later entry, stored descriptors",
       laterEntry(streamed, "deflated.txt"),
       kAt,
       0,
       {},
       Refusal::StructureBroken},
      {"later entry, Zip64 end records",
       laterEntry(python, "c.txt"),
       kAt,
       0,
       {},
       Refusal::StructureBroken},
      {"later entry, end record says Zip64",
       laterEntry(pythonWideEnd, "c.txt"),
       kAt,
       0,
       {},
       Refusal::StructureBroken},
      {"range ends inside a deflated entry", at(piped), kAt, kAt + 20, {}, Refusal::Truncated},
      {"range ends inside a stored entry", at(streamed), kAt, kAt + 5, {}, Refusal::Truncated},
      {"range ends in the end record",
       at(described),
       kAt,
       kAt + SectorsFor(described.size()) - 2,
       {},
       Refusal::Truncated},
      {"unreadable sector in the data", at(piped), kAt, 0, {kAt + 30}, Refusal::Truncated},
      {"Zip64 sizes past 8 GiB", at(huge), kAt, 0, {}, Refusal::TooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(c.image, c.bad);
    bench.settings.rules = RuleSet::Extended;
    if (c.rangeEnd > 0) bench.context.rangeLastSector = c.rangeEnd;
    EXPECT_EQ(CarveZip(bench.context, c.start * kS).refusal, c.why);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

// A sector that starts with a local header whose sizes follow its data in a
// descriptor, the rest of it noise.
std::vector<uint8_t> DescribedHeaderSector(uint16_t flags, uint32_t seed) {
  std::vector<uint8_t> s;
  Put32(s, 0x04034B50);
  for (uint32_t v : {20u, uint32_t{flags}, 0u, 0u, 0u}) Put16(s, v);
  Put32(s, 0), Put32(s, 0), Put32(s, 0), Put16(s, 1), Put16(s, 0);
  s.push_back('s');
  for (uint32_t x = seed * 2654435761u + 1; s.size() < size_t(kS);) {
    x = x * 1103515245u + 12345u;
    s.push_back(uint8_t(x >> 24));
  }
  return s;
}

// What each start came to, and what the bench holds at the end.
struct ScanOutcome {
  std::vector<std::tuple<int64_t, Refusal, Verdict, int64_t>> starts;
  std::vector<std::string> files;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<int64_t> marked;
  bool operator==(const ScanOutcome&) const = default;
};

// Carves every ZIP start from the last to the first, as the scan does;
// `forget` drops what each descriptor search learnt before the next starts.
ScanOutcome CarveStartsBackwards(const std::vector<uint8_t>& image, const std::set<int64_t>& taken,
                                 bool forget) {
  CarverBench bench(image);
  bench.settings.rules = RuleSet::Extended;
  for (const int64_t sector : taken) bench.bitmap.MarkSector(sector);
  ScanOutcome outcome;
  for (int64_t sector = int64_t(image.size()) / kS; sector-- > 0;) {
    if (ClassifySector(image.data() + sector * kS, RuleSet::Extended) != Zip) continue;
    if (forget) bench.context.descriptorSearch.reset();
    const CarveResult r = CarveZip(bench.context, sector * kS);
    outcome.starts.emplace_back(sector, r.refusal, r.verdict, r.length);
  }
  outcome.files = bench.output.Files();
  for (const std::string& file : outcome.files) outcome.contents.push_back(bench.output.Read(file));
  outcome.marked = MarkedSectors(bench);
  return outcome;
}

// Where every sector holds a local header written with a descriptor, each
// start searches on to the end of the image: what a search that ran out
// learnt serves the starts before it, and no start comes out otherwise than
// when each reads for itself.
TEST(CarveZipExtended, SearchesThatRanOutAnswerTheStartsBeforeThem) {
  constexpr uint16_t kDescribed = 0x0008, kEncrypted = 0x0001;
  const auto spam = [](uint16_t flags, int count, uint32_t seed) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < count; ++i) {
      const std::vector<uint8_t> s = DescribedHeaderSector(flags, seed + i);
      bytes.insert(bytes.end(), s.begin(), s.end());
    }
    return bytes;
  };
  const auto noise = [](size_t count) {
    std::vector<uint8_t> bytes(count);
    uint32_t x = 12345;
    for (uint8_t& b : bytes) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
    return bytes;
  };
  // Stored data that begins right after its header and runs over whole
  // sectors of headers; `decoy` adds, after them, a descriptor whose sizes
  // count the data before it and whose CRC-32 is not theirs.
  const auto outer = [&](uint16_t flags, bool decoy) {
    std::vector<uint8_t> data = noise(kS - 36);
    const std::vector<uint8_t> inner = spam(flags, 30, 7);
    data.insert(data.end(), inner.begin(), inner.end());
    if (decoy) {
      std::vector<uint8_t> d;
      Put32(d, 0x08074B50), Put32(d, 0xDEADBEEF), Put32(d, uint32_t(data.size()));
      Put32(d, uint32_t(data.size()));
      data.insert(data.end(), d.begin(), d.end());
    }
    const std::vector<uint8_t> tail = noise(100);
    data.insert(data.end(), tail.begin(), tail.end());
    std::vector<uint8_t> zip = DescribedZip({{data, false, true}});
    zip[6] |= uint8_t(flags & kEncrypted);
    return zip;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // from sector 1 on
    std::set<int64_t> taken;
    Refusal sectorOne;  // what the start at sector 1 comes to
  };
  const Case cases[] = {
      {"headers alone", spam(kDescribed, 60, 1), {}, Refusal::Truncated},
      {"encrypted headers alone", spam(kDescribed | kEncrypted, 60, 1), {}, Refusal::Truncated},
      {"sectors of earlier files among them",
       spam(kDescribed, 60, 1),
       {9, 30, 31},
       Refusal::Truncated},
      {"an archive whose stored data holds them", outer(kDescribed, false), {}, Refusal::None},
      {"a decoy descriptor after them", outer(kDescribed, true), {}, Refusal::None},
      {"an encrypted entry holding them", outer(kDescribed | kEncrypted, false), {}, Refusal::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto image = ImageWith(SectorsFor(c.bytes.size()) + 12, {{1, c.bytes}}, 0x00);
    const ScanOutcome remembered = CarveStartsBackwards(image, c.taken, false);
    EXPECT_EQ(remembered, CarveStartsBackwards(image, c.taken, true));
    ASSERT_FALSE(remembered.starts.empty());
    EXPECT_EQ(std::get<0>(remembered.starts.back()), 1);
    EXPECT_EQ(std::get<1>(remembered.starts.back()), c.sectorOne);
    if (c.sectorOne == Refusal::None) {
      EXPECT_EQ(remembered.contents.front(), c.bytes);
    }
  }
}

// Through a whole rescue: an archive with descriptors is a ZIP kAt under
// both rule sets, and only the extended ones keep it, with its verdict.
TEST(CarveZipExtended, OnlyTheExtendedRulesTakeDescriptors) {
  const std::vector<uint8_t>& bytes = MadeByScript(kPipedZip);
  if (bytes.empty()) GTEST_SKIP() << "zip or unzip is missing";
  const auto image = ImageWith(SectorsFor(bytes.size()) + 40, {{8, bytes}}, 0x00);
  for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
    ScanBench bench(image);
    bench.request.rules = rules;
    const ScanSummary summary = bench.Run();
    if (rules == RuleSet::Classic) {
      EXPECT_TRUE(summary.files.empty());
      continue;
    }
    ASSERT_EQ(summary.files.size(), 1u);
    EXPECT_EQ(summary.files[0].name, OutputName(8, ".ZIP"));
    EXPECT_EQ(summary.files[0].verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(8, ".ZIP")), bytes);
  }
}

}  // namespace
}  // namespace snapsalvage
