/*
 * Tests of CarveTiffRaw, the carver for TIFF-based raw files, each run against a disk image built
 * by ImageWith with one file placed at a chosen sector and wrapped in a CarverBench. The files
 * come from three sources: TIFFs written by ImageMagick and dated by exiftool, sample files read
 * from a shared folder, and layouts assembled byte by byte with TiffBytes, Cr2, CameraTiff and
 * PanasonicRaw. Each test calls CarveTiffRaw at a byte offset and checks the written files, their
 * names, bytes and times, the sectors marked in the bitmap, the save and failure counters, the
 * source read count and the verdict or refusal returned. Tests that need the tools or samples skip
 * when they are absent.
 */
#include "carvers/images/tiff_raw.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// The walk's reach in bytes, 100 × 1048576, which is 100 MiB: a region may end exactly here but
// not one byte beyond.
constexpr int64_t kLimit = 104857600;
// TIFF field type codes: BYTE, ASCII, SHORT, LONG, UNDEFINED and IFD.
constexpr uint32_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kUndefined = 7, kIfd = 13;

// True only when every sector from first through last, both included, is marked; with first past
// last the loop never runs and the answer is true.
bool Marked(const CarverBench& bench, int64_t first, int64_t last) {
  for (int64_t n = first; n <= last; ++n)
    if (!bench.bitmap.IsSectorMarked(n)) return false;
  return true;
}

// Callers take an empty result as a missing sample and skip.
std::vector<uint8_t> Sample(const std::string& name) {
  return testing::ReadWholeFile("/work/shared/samples/" + name);
}

// command -v fails for a missing program, so system returns 0 only when both convert and exiftool
// are on the path.
bool HaveImageTools() {
  return std::system("command -v convert >/dev/null 2>&1 && command -v exiftool >/dev/null 2>&1") ==
         0;
}

// A TIFF written by ImageMagick; exiftool adds DateTimeOriginal when given.
std::vector<uint8_t> MagickTiff(const std::string& options, const std::string& date = "") {
  // The fixed seed makes plasma: draw the same picture on each run, so fixture sizes and bytes
  // repeat.
  std::string script = "convert -seed 7 " + options + " TIFF:fixture.tif";
  if (!date.empty())
    script += " && exiftool -q -overwrite_original '-DateTimeOriginal=" + date + "' fixture.tif";
  // The TIFF is moved to out as the script's last step, the name both callers of MadeByScript here
  // give their result.
  return MadeByScript(script + " && mv fixture.tif out");
}

// A TIFF laid out by hand, for the layouts no tool here writes: data and
// IFDs are appended in turn at even offsets, so anything an entry points to
// is appended before it.
class TiffBytes {
 public:
  // One 12-byte IFD entry; value holds either the data itself or the offset of the data appended
  // earlier.
  struct Entry {
    uint32_t tag, type, count, value;
  };

  // The 8-byte header gets the 4 magic bytes now; bytes 4 to 7 stay zero until FirstIfd. The byte
  // order passed in must match the magic's II or MM, since only be_ decides how numbers are
  // written.
  explicit TiffBytes(const char* magic, bool bigEndian = false) : be_(bigEndian), bytes(8, 0) {
    std::memcpy(bytes.data(), magic, 4);
  }

  // Only the low 16 bits are kept; 0x1234 at offset 10 becomes 34 12 in little-endian order and 12
  // 34 in big-endian order.
  void U16(size_t at, uint32_t v) {
    Grow(at + 2);
    bytes[at + (be_ ? 0 : 1)] = uint8_t(v >> 8);
    bytes[at + (be_ ? 1 : 0)] = uint8_t(v);
  }
  // Split into halves that go through U16, the high half first for big-endian: 0x00010002 in
  // little-endian becomes 02 00 01 00.
  void U32(size_t at, uint32_t v) {
    U16(at + (be_ ? 0 : 2), v >> 16);
    U16(at + (be_ ? 2 : 0), v & 0xFFFF);
  }
  void FirstIfd(uint32_t at) { U32(4, at); }

  // The offset is rounded up to even, as TIFF wants for its offsets: with 9 bytes so far the data
  // lands at 10 after a zero pad byte.
  uint32_t Append(const std::vector<uint8_t>& data) {
    const uint32_t at = uint32_t((bytes.size() + 1) & ~size_t{1});
    Grow(at + data.size());
    std::memcpy(bytes.data() + at, data.data(), data.size());
    return at;
  }
  // The count an ASCII entry gives for this text must include the terminating NUL that is appended
  // here.
  uint32_t AppendText(const std::string& text) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return Append(data);
  }
  // 32-bit (or 16-bit) elements in the file's byte order.
  uint32_t AppendArray(const std::vector<uint32_t>& values, uint32_t unit = 4) {
    const uint32_t at = Append(std::vector<uint8_t>(values.size() * unit));
    for (size_t i = 0; i < values.size(); ++i)
      unit == 2 ? U16(at + 2 * i, values[i]) : U32(at + 4 * i, values[i]);
    return at;
  }
  // Reserves 2 bytes of count, 12 per entry and 4 of next-IFD offset, so n entries take 6 + 12n
  // bytes; a next of 0 ends the chain. A single SHORT is written into the first two bytes of the
  // value field, where TIFF keeps it; every other value is written as a full 32-bit field.
  uint32_t AppendIfd(const std::vector<Entry>& entries, uint32_t next = 0) {
    const uint32_t at = Append(std::vector<uint8_t>(6 + 12 * entries.size()));
    U16(at, uint32_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      const size_t q = at + 2 + 12 * i;
      const Entry& e = entries[i];
      U16(q, e.tag);
      U16(q + 2, e.type);
      U32(q + 4, e.count);
      if (e.type == kShort && e.count == 1)
        U16(q + 8, e.value);
      else
        U32(q + 8, e.value);
    }
    U32(at + 2 + 12 * entries.size(), next);
    return at;
  }
  // Reads the IFD's own entry count to find its next pointer, so loops can be closed after both
  // IFDs exist.
  void SetNext(uint32_t ifd, uint32_t next) { U32(ifd + 2 + 12 * EntryCount(ifd), next); }
  // Overwrites the whole 32-bit value field, used to point an entry at an array appended after its
  // IFD.
  void SetValue(uint32_t ifd, uint32_t entry, uint32_t value) {
    U32(ifd + 2 + 12 * entry + 8, value);
  }

 private:
  void Grow(size_t size) {
    if (bytes.size() < size) bytes.resize(size, 0);
  }
  // The 16-bit entry count at the IFD's start, read in the file's byte order.
  uint32_t EntryCount(uint32_t ifd) const {
    return be_ ? (bytes[ifd] << 8 | bytes[ifd + 1]) : (bytes[ifd + 1] << 8 | bytes[ifd]);
  }
  bool be_;

 public:
  // Left public so tests can resize the buffer or write marker bytes at offsets 8 to 15 directly.
  std::vector<uint8_t> bytes;
};

// A CR2: IFD0 holds one strip (the camera's big preview), a blank DateTime
// and an Exif IFD with DateTimeOriginal; each further IFD of the chain holds
// one JPEGInterchangeFormat region; the raw data's IFD ends the chain.
std::vector<uint8_t> Cr2(const std::vector<uint8_t>& strip,
                         const std::vector<std::vector<uint8_t>>& interchange = {}) {
  // A little-endian TIFF with CR at bytes 8 and 9, the CR2 marker; growing to 16 first makes the
  // first Append land at 16, past the marker.
  TiffBytes t("II*\0");
  t.bytes.resize(16);
  t.bytes[8] = 'C';
  t.bytes[9] = 'R';
  const uint32_t raw = t.Append(std::vector<uint8_t>(3000, 0x77));
  // The raw data's IFD is built first so its offset exists as the next pointer of the IFDs placed
  // ahead of it.
  uint32_t next = t.AppendIfd({{0x0111, kLong, 1, raw}, {0x0117, kLong, 1, 3000}});
  // Each IFD built links to the one built before it, so building in reverse leaves the chain in
  // the order given: the first interchange region sits nearest IFD0.
  for (auto it = interchange.rbegin(); it != interchange.rend(); ++it) {
    const uint32_t at = t.Append(*it);
    next = t.AppendIfd({{0x0201, kLong, 1, at}, {0x0202, kLong, 1, uint32_t(it->size())}}, next);
  }
  const uint32_t stripAt = t.Append(strip);
  // A placeholder date that cannot parse; like the real date below it has 19 characters plus the
  // NUL, hence a count of 20.
  const uint32_t blank = t.AppendText("    :  :     :  :  ");
  const uint32_t original = t.AppendText("2012:03:04 05:06:08");
  const uint32_t exif = t.AppendIfd({{0x9003, kAscii, 20, original}});
  // IFD0 is appended last, points past itself to the head of the chain, and only then becomes the
  // first IFD.
  t.FirstIfd(t.AppendIfd({{0x0111, kLong, 1, stripAt},
                          {0x0117, kLong, 1, uint32_t(strip.size())},
                          {0x0132, kAscii, 20, blank},
                          {0x8769, kLong, 1, exif}},
                         next));
  return t.bytes;
}

TEST(TiffRaw, ImageMagickTiffsAreRescuedWholeWithTheirShootingTime) {
  if (!HaveImageTools()) GTEST_SKIP() << "ImageMagick or exiftool is missing";
  // Both byte orders, set through ImageMagick's tiff:endian define.
  for (const char* order : {"lsb", "msb"}) {
    SCOPED_TRACE(order);
    const auto tiff = MagickTiff(std::string("-size 64x48 plasma: -define tiff:endian=") + order,
                                 "2011:07:14 09:15:30");
    ASSERT_FALSE(tiff.empty());
    // The file starts at sector 2, byte 1024; the name follows the start sector, so sector 2 gives
    // AAAAAAAC just as sector 3 gives AAAAAAAD below.
    CarverBench bench(ImageWith(SectorsFor(tiff.size()) + 6, {{2, tiff}}, 0x5A));
    CarveTiffRaw(bench.context, 2 * 512);
    ASSERT_EQ(bench.output.Files(), std::vector<std::string>{"AAAAAAAC.RAW"});
    EXPECT_EQ(bench.output.Read("AAAAAAAC.RAW"), tiff);
    EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAC.RAW"), "2011-07-14 09:15:30");
    EXPECT_EQ(bench.context.savedFiles, 1);
    // Exactly the file's sectors are claimed: if SectorsFor gives 20, sectors 2 through 21, with
    // 22 and the sector before the file left free.
    EXPECT_TRUE(Marked(bench, 2, 1 + SectorsFor(tiff.size())));
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(2 + SectorsFor(tiff.size())));
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(1));
  }
}

TEST(TiffRaw, SectorsOfAnEarlierFileAreSteppedOver) {
  if (!HaveImageTools()) GTEST_SKIP() << "ImageMagick or exiftool is missing";
  const auto tiff = MagickTiff("-size 64x48 plasma:");
  ASSERT_FALSE(tiff.empty());
  // The TIFF's sector 3 sits one sector further on, past a taken sector.
  std::vector<uint8_t> spliced(tiff.begin(), tiff.begin() + 3 * 512);
  spliced.resize(4 * 512, 0xEE);
  spliced.insert(spliced.end(), tiff.begin() + 3 * 512, tiff.end());
  CarverBench bench(ImageWith(SectorsFor(spliced.size()) + 2, {{0, spliced}}, 0x5A));
  // Marks the inserted sector as taken, which is what makes the carver step over it and rebuild
  // the original bytes.
  bench.bitmap.MarkSector(3);
  CarveTiffRaw(bench.context, 0);
  EXPECT_EQ(bench.output.Read("AAAAAAAA.RAW"), tiff);
}

TEST(TiffRaw, RealSamples) {
  const auto tif = Sample("exiftool-ExifTool.tif");
  const auto cr2 = Sample("exiftool-CanonRaw.cr2");
  if (tif.empty() || cr2.empty()) GTEST_SKIP() << "samples missing";
  {
    // Big-endian, strips and IPTC/XMP blocks, no preview: written alone,
    // dated by IFD0's DateTime (the first date met; FAT keeps even seconds).
    CarverBench bench(ImageWith(SectorsFor(tif.size()) + 4, {{1, tif}}, 0x5A));
    // Byte offset 512 is sector 1, the sector the sample was placed at.
    CarveTiffRaw(bench.context, 512);
    ASSERT_EQ(bench.output.Files(), std::vector<std::string>{"AAAAAAAB.RAW"});
    EXPECT_EQ(bench.output.Read("AAAAAAAB.RAW"), tif);
    EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAB.RAW"), "2004-02-20 08:07:48");
    EXPECT_TRUE(Marked(bench, 1, SectorsFor(tif.size())));
  }
  {
    // A test file whose preview strip holds "<Dummy preview image data>":
    // the structure is whole, so it keeps its sectors, but the preview does
    // not decode, so nothing is written.
    CarverBench bench(ImageWith(SectorsFor(cr2.size()) + 4, {{0, cr2}}, 0x5A));
    CarveTiffRaw(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_EQ(bench.context.savedFiles, 0);
    EXPECT_TRUE(Marked(bench, 0, SectorsFor(cr2.size()) - 1));
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(SectorsFor(cr2.size())));
  }
}

TEST(TiffRaw, Cr2PreviewIsWrittenBesideTheRawFile) {
  const auto preview = MakeJpeg(640, 480, "1999:01:01 00:00:00");
  const auto cr2 = Cr2(preview);
  // Placed at sector 3 so the outputs are named AAAAAAAD.
  CarverBench bench(ImageWith(SectorsFor(cr2.size()) + 3, {{3, cr2}}, 0x5A));
  CarveTiffRaw(bench.context, 3 * 512);
  ASSERT_EQ(bench.output.Files(), (std::vector<std::string>{"AAAAAAAD.CR2", "AAAAAAAD.JPG"}));
  EXPECT_EQ(bench.output.Read("AAAAAAAD.CR2"), cr2);
  EXPECT_EQ(bench.output.Read("AAAAAAAD.JPG"), preview);
  // The raw file's time (IFD0's blank DateTime does not parse, the Exif
  // DateTimeOriginal does) wins over the preview's own EXIF time.
  EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAD.CR2"), "2012-03-04 05:06:08");
  EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAD.JPG"), "2012-03-04 05:06:08");
  EXPECT_EQ(bench.context.savedFiles, 1);  // the preview is not counted
  // Only the raw file's sectors are claimed; the preview lies inside them.
  EXPECT_TRUE(Marked(bench, 3, 2 + SectorsFor(cr2.size())));
}

TEST(TiffRaw, LongestEmbeddedJpegIsThePreview) {
  const auto big = MakeJpeg(320, 240);
  const auto small = MakeJpeg(64, 48);
  auto smallAsLongAsBig = small;
  smallAsLongAsBig.resize(big.size(), 0);  // decoders stop at the end marker
  struct Case {
    const char* name;
    std::vector<uint8_t> strip;
    std::vector<std::vector<uint8_t>> interchange;
    std::vector<uint8_t> preview;
  };
  // The preview is the longest JPEG region met; between two of equal length the one met first,
  // here the first interchange region, is kept.
  const Case cases[] = {
      {"strip longer than the interchange region", big, {small}, big},
      {"interchange region longer than the strip", small, {big}, big},
      {"two regions of equal length: the first stays",
       small,
       {smallAsLongAsBig, big},
       smallAsLongAsBig},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cr2 = Cr2(c.strip, c.interchange);
    CarverBench bench(ImageWith(SectorsFor(cr2.size()) + 1, {{0, cr2}}, 0x5A));
    CarveTiffRaw(bench.context, 0);
    EXPECT_EQ(bench.output.Read("AAAAAAAA.CR2"), cr2);
    EXPECT_EQ(bench.output.Read("AAAAAAAA.JPG"), c.preview);
  }
}

TEST(TiffRaw, HeaderAndWalkNameTheFile) {
  const auto preview = MakeJpeg(320, 240, "2013:05:06 07:08:10");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<std::string> files;
  };
  std::vector<Case> cases;
  {
    // An IIU header with a type-7 entry 0x2E holding a JPEG yields both the JPEG and an RW2.
    TiffBytes t("IIU\0");
    const uint32_t jpeg = t.Append(preview);
    t.FirstIfd(t.AppendIfd({{0x002E, kUndefined, uint32_t(preview.size()), jpeg}}));
    cases.push_back(
        {"IIU header with a type-7 JPEG entry", t.bytes, {"AAAAAAAA.JPG", "AAAAAAAA.RW2"}});
  }
  {
    // An IIRO header would otherwise name the file ORF, but the JPEG entry found in a sub-IFD
    // renames it RW2.
    TiffBytes t("IIRO");
    const uint32_t jpeg = t.Append(preview);
    const uint32_t exif = t.AppendIfd({{0x002E, kUndefined, uint32_t(preview.size()), jpeg}});
    t.FirstIfd(t.AppendIfd({{0x8769, kLong, 1, exif}}));
    cases.push_back(
        {"ORF header renamed from a sub-IFD", t.bytes, {"AAAAAAAA.JPG", "AAAAAAAA.RW2"}});
  }
  {
    TiffBytes t("IIU\0");
    t.FirstIfd(t.AppendIfd({{0x0111, kLong, 1, 0xFFFFFFFF},
                            {0x0117, kLong, 1, 0x7FFFFFFF},  // nothing to pair with
                            {0x0118, kLong, 1, 600}}));      // taken, but not counted in the file
    cases.push_back({"absent strips and a raw data offset", t.bytes, {"AAAAAAAA.RW2"}});
  }
  {
    TiffBytes t("IIU\0");
    const uint32_t jpeg = t.Append(preview);
    // The same tag with type LONG is not taken for the JPEG, so the file is written under the
    // generic RAW name with no preview.
    t.FirstIfd(t.AppendIfd({{0x002E, kLong, uint32_t(preview.size() / 4), jpeg}}));
    cases.push_back({"tag 0x2E of another type", t.bytes, {"AAAAAAAA.RAW"}});
  }
  // Headers with a CR marker at bytes 8 and 9 that still do not make a CR2, because they are
  // big-endian or not a plain TIFF header.
  for (const auto& [magic, bigEndian, name] :
       {std::tuple{"IIRO", false, "AAAAAAAA.ORF"}, std::tuple{"MMOR", true, "AAAAAAAA.ORF"},
        std::tuple{"MM\0U", true, "AAAAAAAA.RAW"}, std::tuple{"MM\0*", true, "AAAAAAAA.RAW"}}) {
    TiffBytes t(magic, bigEndian);
    t.bytes.resize(16);
    t.bytes[8] = 'C';  // only a little-endian TIFF header is taken for a CR2
    t.bytes[9] = 'R';
    t.FirstIfd(t.AppendIfd({{0x0100, kShort, 1, 64}}));
    cases.push_back({magic, t.bytes, {name}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 1, {{0, c.bytes}}, 0x5A));
    CarveTiffRaw(bench.context, 0);
    EXPECT_EQ(bench.output.Files(), c.files);
    // The raw file's name sorts last, so back() is it whether or not a JPEG was written beside it.
    EXPECT_EQ(bench.output.Read(c.files.back()), c.bytes);
    if (c.files.size() == 2) {
      EXPECT_EQ(bench.output.Read("AAAAAAAA.JPG"), preview);
    }
  }
}

TEST(TiffRaw, RawUntickedClaimsTheFileReadingOnlyItsStructure) {
  if (!HaveImageTools()) GTEST_SKIP() << "ImageMagick or exiftool is missing";
  // One 3 MiB strip right after the header, the IFD after it.
  const auto tiff = MagickTiff(
      "-size 1024x1024 gradient: -type TrueColor -depth 8 -compress none "
      "-define tiff:rows-per-strip=1024");
  // 1024 × 1024 pixels at 3 bytes each are 3145728 bytes, which is 3 << 20, plus the header and
  // IFD.
  ASSERT_GT(tiff.size(), 3u << 20);
  const auto image = ImageWith(SectorsFor(tiff.size()) + 2, {{0, tiff}}, 0x5A);
  {
    CarverBench bench(image);
    // Only JPEG is ticked, so the raw file is claimed for its sectors but neither read in full nor
    // written.
    bench.settings.typeMask = kTypeJpeg;
    bench.source->reads = 0;
    CarveTiffRaw(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_EQ(bench.context.savedFiles, 0);
    EXPECT_TRUE(Marked(bench, 0, SectorsFor(tiff.size()) - 1));
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(SectorsFor(tiff.size())));
    EXPECT_LE(bench.source->reads, 3);  // the header and the IFD, in 64 KiB read-ahead
  }
  {
    CarverBench bench(image);
    bench.source->reads = 0;
    CarveTiffRaw(bench.context, 0);
    EXPECT_EQ(bench.output.Read("AAAAAAAA.RAW"), tiff);
    // Written in full means read in full: 3 MiB shifted right by 16 gives at least 48 reads of 64
    // KiB.
    EXPECT_GE(bench.source->reads, int(tiff.size() >> 16));
  }
}

TEST(TiffRaw, EndIsTheFurthestByteAnyStructureReaches) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    TiffBytes t("II*\0");
    // The file ends with the 6 bytes of an IFD that has no entries.
    t.FirstIfd(t.AppendIfd({}));
    cases.push_back({"an IFD of no entries", t.bytes});
  }
  {
    // Entries the walk ignores or must not follow, then four strips whose
    // counts entry holds two elements, its array last in the file: the
    // filler after it (far past 100 MiB as offsets) is never read.
    TiffBytes t("II*\0");
    const uint32_t makerNote = t.Append(std::vector<uint8_t>(40, 0xFF));  // counted, not entered
    const uint32_t strips = t.Append(std::vector<uint8_t>(400, 0x11));
    // Four strip offsets of which only the first two get a count; the last two lie far past the
    // limit.
    const uint32_t offsets = t.AppendArray({strips, strips + 100, 0x7FFFFFF0, 0x7FFFFFF0});
    const uint32_t ifd0 = t.AppendIfd({
        {0x0202, kLong, 1, 0x05000000},  // a length with no JPEGInterchangeFormat before it
        {0x0111, kLong, 4, offsets},
        {0x0201, kLong, 1, strips},
        {0x9999, 0, 0xFFFFFFFF, 0x7FFFFFFF},  // type 0
        {0x014A, kIfd, 3, 0x7FFFFFF0},        // SubIFDs of type IFD
        {0x9998, 99, 1000, 0x7FFFFFFF},       // an unknown type
        {0x927C, kUndefined, 40, makerNote},
        {0x0117, kLong, 2, 0},
    });
    // Entry 7, the counts entry, is pointed at a two-element array appended last, pairing strips
    // at offsets strips and strips+100 with lengths 100 and 300, which ends at strips+400, the end
    // of the 400-byte region; the file then ends with the counts array itself.
    t.SetValue(ifd0, 7, t.AppendArray({100, 300}));
    t.FirstIfd(ifd0);
    cases.push_back({"ignored entries and a short counts array", t.bytes});
  }
  {
    // The tiles end the file, after the IFDs that point to them.
    TiffBytes t("MM\0*", true);
    // Offsets start as zero and are filled in once the tiles are placed after the IFDs; 16-bit
    // values need every tile offset below 65536.
    const uint32_t offsets = t.AppendArray({0, 0, 0}, 2);
    const uint32_t counts = t.AppendArray({200, 200, 200}, 2);
    const uint32_t gps = t.AppendIfd({{0x0144, kShort, 3, offsets}, {0x0145, kShort, 3, counts}});
    t.FirstIfd(t.AppendIfd({{0x8825, kLong, 1, gps}}));
    const uint32_t tiles = t.Append(std::vector<uint8_t>(600, 0x22));
    for (uint32_t i = 0; i < 3; ++i) t.U16(offsets + 2 * i, tiles + 200 * i);
    cases.push_back({"big-endian 16-bit tile arrays in a GPS IFD", t.bytes});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 1, {{0, c.bytes}}, 0x5A));
    CarveTiffRaw(bench.context, 0);
    // The whole buffer is expected, so the end found is the last tile byte.
    EXPECT_EQ(bench.output.Read("AAAAAAAA.RAW"), c.bytes);
  }
}

TEST(TiffRaw, StructuresThatLoopOrOverreachAreRejected) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Writes a one-IFD file whose strip offsets entry has the given type, count and value and whose
  // single strip has the given length.
  const auto strips = [](TiffBytes& t, uint32_t type, uint32_t count, uint32_t offset,
                         uint32_t length) {
    t.FirstIfd(t.AppendIfd({{0x0111, type, count, offset}, {0x0117, kLong, 1, length}}));
  };
  {
    TiffBytes t("II*\0");
    const uint32_t ifd = t.AppendIfd({{0x0100, kShort, 1, 64}});
    // The IFD's next pointer is its own offset.
    t.SetNext(ifd, ifd);
    t.FirstIfd(ifd);
    cases.push_back({"IFD linking to itself", t.bytes});
  }
  {
    TiffBytes t("MM\0*", true);
    const uint32_t a = t.AppendIfd({{0x0100, kShort, 1, 64}});
    const uint32_t b = t.AppendIfd({{0x0101, kShort, 1, 48}}, a);
    // a points to b and b back to a.
    t.SetNext(a, b);
    t.FirstIfd(a);
    cases.push_back({"two IFDs linking to each other", t.bytes});
  }
  {
    TiffBytes t("II*\0");
    // The buffer is 8 bytes long, so the IFD appended next lands at 8 and the Exif entry inside it
    // points back at IFD0.
    t.FirstIfd(8);
    t.AppendIfd({{0x8769, kLong, 1, 8}});
    cases.push_back({"Exif IFD pointing back at IFD0", t.bytes});
  }
  {
    TiffBytes t("II*\0");
    uint32_t inner = t.AppendIfd({});
    // Each level is an IFD whose SubIFDs entry points at the one built before, giving ten levels
    // above an empty IFD.
    for (int level = 0; level < 10; ++level) inner = t.AppendIfd({{0x014A, kLong, 1, inner}});
    t.FirstIfd(inner);
    cases.push_back({"sub-IFDs nested ten deep", t.bytes});
  }
  {
    TiffBytes t("II*\0");
    uint32_t next = 0;
    // Each empty IFD links to the one before it, so the chain is 300 long with the last built
    // first.
    for (int i = 0; i < 300; ++i) next = t.AppendIfd({}, next);
    t.FirstIfd(next);
    cases.push_back({"a chain of 300 IFDs", t.bytes});
  }
  {
    TiffBytes t("II*\0");
    strips(t, kByte, 2, 0x0101, 20);
    cases.push_back({"strip offsets of 1-byte units", t.bytes});
  }
  {
    TiffBytes t("II*\0");
    // Offset kLimit − 10 plus 11 bytes ends at kLimit + 1.
    strips(t, kLong, 1, uint32_t(kLimit - 10), 11);
    cases.push_back({"strip ending one byte past 100 MiB", t.bytes});
  }
  {
    TiffBytes t("II*\0");
    // 0x7000000 is 117440512, past the 104857600 of the limit.
    t.FirstIfd(0x7000000);
    cases.push_back({"first IFD past 100 MiB", t.bytes});
  }
  {
    TiffBytes t("II*\0");
    // The image holds only the file's sectors plus 40, so an offset of 1000000 lies past its end.
    strips(t, kLong, 1, 1000000, 100);
    cases.push_back({"strip beyond the end of the scan range", t.bytes});
  }
  {
    TiffBytes t("II+\0");
    t.FirstIfd(t.AppendIfd({}));
    cases.push_back({"header outside the family", t.bytes});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 40, {{0, c.bytes}}, 0x5A));
    CarveTiffRaw(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    // A rejected file gives back every sector: none stays marked.
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
}

TEST(TiffRaw, RegionMayEndExactlyAtOneHundredMebibytes) {
  // Raw files unticked, so the 100 MiB are claimed without being read.
  for (const int64_t end : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(end);
    TiffBytes t("II*\0");
    t.FirstIfd(t.AppendIfd({{0x0111, kLong, 1, uint32_t(end - 1000)}, {0x0117, kLong, 1, 1000}}));
    // kLimit / 512 is 204800 sectors, plus two so the limit falls inside the image.
    CarverBench bench(ImageWith(kLimit / 512 + 2, {{0, t.bytes}}, 0x5A));
    bench.settings.typeMask = kTypeJpeg;
    CarveTiffRaw(bench.context, 0);
    // With end = kLimit the strip's last byte is kLimit − 1, in sector 204799; one byte more and
    // the whole file is refused, so neither that sector nor sector 0 is marked.
    EXPECT_EQ(bench.bitmap.IsSectorMarked(kLimit / 512 - 1), end == kLimit);
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(kLimit / 512));
    EXPECT_EQ(bench.bitmap.IsSectorMarked(0), end == kLimit);
  }
}

TEST(TiffRaw, FileCutShortOrUnreadableIsGivenBack) {
  if (!HaveImageTools()) GTEST_SKIP() << "ImageMagick or exiftool is missing";
  const auto tiff = MagickTiff("-size 64x48 plasma:");  // the strip first, the IFD last
  ASSERT_FALSE(tiff.empty());
  const int64_t last = SectorsFor(tiff.size()) - 1;
  const int64_t insideStrip = last / 2;
  {
    CarverBench bench(ImageWith(SectorsFor(tiff.size()) + 4, {{0, tiff}}, 0x5A));
    // The file's last sector falls outside the scan range.
    bench.context.rangeLastSector = last - 1;  // the scan range ends before the file does
    CarveTiffRaw(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  {
    // The sector listed here in the middle of the strip cannot be read.
    CarverBench bench(ImageWith(SectorsFor(tiff.size()) + 4, {{0, tiff}}, 0x5A), {insideStrip});
    CarveTiffRaw(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  {
    // Unticked, the strip is claimed without being read: its damage goes
    // unseen and the file keeps its sectors.
    CarverBench bench(ImageWith(SectorsFor(tiff.size()) + 4, {{0, tiff}}, 0x5A), {insideStrip});
    bench.settings.typeMask = kTypeJpeg;
    CarveTiffRaw(bench.context, 0);
    EXPECT_TRUE(Marked(bench, 0, last));
  }
}

TEST(TiffRaw, DateFilterKeepsTheSectorsOfAFileItDrops) {
  if (!HaveImageTools()) GTEST_SKIP() << "ImageMagick or exiftool is missing";
  const auto tiff = MagickTiff("-size 64x48 plasma:", "2011:07:14 09:15:30");
  ASSERT_FALSE(tiff.empty());
  CarverBench bench(ImageWith(SectorsFor(tiff.size()) + 1, {{0, tiff}}, 0x5A));
  bench.settings.dateFrom = 41000.0;  // 2012-04-01
  CarveTiffRaw(bench.context, 0);
  // The file's shooting time is before dateFrom, so no file is written.
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_TRUE(Marked(bench, 0, SectorsFor(tiff.size()) - 1));  // filtered out, still claimed
}

// A TIFF whose IFD0 says what camera made it: Make, Model, Compression and
// DNGVersion when given. A text of four bytes sits in its entry's field.
// Bytes 8 to 15 are left free for a maker's mark.
std::vector<uint8_t> CameraTiff(const char* magic, bool bigEndian, const std::string& make,
                                const std::string& model = "", uint32_t compression = 0,
                                bool dng = false) {
  TiffBytes t(magic, bigEndian);
  // Bytes 8 to 15 are reserved by growing to 16 before anything is appended.
  t.bytes.resize(16);
  std::vector<TiffBytes::Entry> entries{{0x0100, kShort, 1, 64}};
  std::vector<std::pair<size_t, std::string>> inlineTexts;
  if (compression) entries.push_back({0x0103, kShort, 1, compression});
  for (const auto& [tag, text] : {std::pair{0x010Fu, make}, std::pair{0x0110u, model}}) {
    if (text.empty()) continue;
    // A four-byte text is stored without its NUL in the entry's own value field; its entry index
    // is kept so the bytes can be copied in after the IFD exists.
    if (text.size() == 4) inlineTexts.emplace_back(entries.size(), text);
    const uint32_t at = text.size() == 4 ? 0 : t.AppendText(text);
    entries.push_back({tag, kAscii, uint32_t(text.size() == 4 ? 4 : text.size() + 1), at});
  }
  // A DNGVersion entry of four BYTE values, which fits in the value field.
  if (dng) entries.push_back({0xC612, kByte, 4, 0});
  const uint32_t ifd = t.AppendIfd(entries);
  // Copies each inline text over the value field that AppendIfd wrote as a zero offset.
  for (const auto& [index, text] : inlineTexts)
    std::memcpy(t.bytes.data() + ifd + 2 + 12 * index + 8, text.data(), 4);
  t.FirstIfd(ifd);
  return t.bytes;
}

// An RW2 as the walk knows it: Panasonic's header and its JPEG entry (a
// JPEG that decodes is not needed for the name).
std::vector<uint8_t> PanasonicRaw(const std::string& make, bool jpegEntry) {
  TiffBytes t("IIU\0");
  const uint32_t text = t.AppendText(make);
  // Six bytes that are not a JPEG; only the entry's presence affects the name.
  const uint32_t jpeg = t.Append({0x00, 0x01, 0x02, 0x03, 0x04, 0x05});
  std::vector<TiffBytes::Entry> entries{{0x010F, kAscii, uint32_t(make.size() + 1), text}};
  if (jpegEntry) entries.push_back({0x002E, kUndefined, 6, jpeg});
  t.FirstIfd(t.AppendIfd(entries));
  return t.bytes;
}

TEST(TiffRaw, ExtendedRulesNameTheFileByItsCamera) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* extended;
    const char* classic;
  };
  auto cr2 = CameraTiff("II*\0", false, "Canon");
  // Adds the CR marker to a Canon TIFF, which then takes precedence over its Make.
  cr2[8] = 'C';
  cr2[9] = 'R';
  // exiftool's big-endian TIFF from a Canon (no CR2 marker), as it is and
  // with a DNGVersion exiftool adds; empty without exiftool.
  const auto tif = Sample("exiftool-ExifTool.tif");
  // MadeByScript runs exiftool, so without it the result is empty and the case is left out.
  const auto& dng = MadeByScript(
      "cp /work/shared/samples/exiftool-ExifTool.tif out && chmod u+w out && "
      "exiftool -q -overwrite_original -DNGVersion=1.4.0.0 out");
  std::vector<Case> cases = {
      {"no Make: a plain TIFF", CameraTiff("II*\0", false, ""), ".TIF", ".RAW"},
      {"a Make no rule knows", CameraTiff("MM\0*", true, "Canon"), ".TIF", ".RAW"},
      {"Nikon DSLR", CameraTiff("II*\0", false, "NIKON CORPORATION", "NIKON D70", 1), ".NEF",
       ".RAW"},
      {"Nikon, big-endian", CameraTiff("MM\0*", true, "NIKON CORPORATION"), ".NEF", ".RAW"},
      {"Coolpix with a JPEG thumbnail in IFD0",
       CameraTiff("II*\0", false, "NIKON", "COOLPIX P7000", 6), ".NRW", ".RAW"},
      {"Sony", CameraTiff("II*\0", false, "SONY", "DSLR-A700"), ".ARW", ".RAW"},
      {"Sony DSC-R1", CameraTiff("II*\0", false, "SONY", "DSC-R1"), ".SR2", ".RAW"},
      {"Pentax", CameraTiff("II*\0", false, "PENTAX Corporation"), ".PEF", ".RAW"},
      {"Pentax under Ricoh", CameraTiff("II*\0", false, "RICOH IMAGING COMPANY, LTD."), ".PEF",
       ".RAW"},
      {"Ricoh's own camera", CameraTiff("II*\0", false, "RICOH"), ".TIF", ".RAW"},
      {"Epson", CameraTiff("II*\0", false, "SEIKO EPSON CORP."), ".ERF", ".RAW"},
      {"Hasselblad", CameraTiff("II*\0", false, "Hasselblad"), ".3FR", ".RAW"},
      {"Phase One", CameraTiff("II*\0", false, "Phase One"), ".IIQ", ".RAW"},
      {"Leaf, its Make inline", CameraTiff("MM\0*", true, "Leaf"), ".MOS", ".RAW"},
      {"Mamiya", CameraTiff("II*\0", false, "Mamiya-OP Co.,Ltd."), ".MEF", ".RAW"},
      {"Kodak", CameraTiff("II*\0", false, "EASTMAN KODAK COMPANY"), ".DCR", ".RAW"},
      {"Samsung", CameraTiff("II*\0", false, "SAMSUNG"), ".SRW", ".RAW"},
      {"DNGVersion over the Make", CameraTiff("II*\0", false, "NIKON", "", 0, true), ".DNG",
       ".RAW"},
      {"Leica DNG", CameraTiff("II*\0", false, "Leica Camera AG", "", 0, true), ".DNG", ".RAW"},
      {"Leica's RW2", PanasonicRaw("LEICA", true), ".RWL", ".RW2"},
      {"Panasonic's RW2", PanasonicRaw("Panasonic", true), ".RW2", ".RW2"},
      {"Panasonic's older RAW", PanasonicRaw("LEICA", false), ".RAW", ".RAW"},
      {"the CR marker outweighs the Make", cr2, ".CR2", ".CR2"},
      {"ORF header", CameraTiff("IIRO", false, "NIKON"), ".ORF", ".ORF"},
  };
  if (!tif.empty()) cases.push_back({"exiftool's TIFF", tif, ".TIF", ".RAW"});
  if (!dng.empty()) cases.push_back({"exiftool's TIFF made a DNG", dng, ".DNG", ".RAW"});
  for (const Case& c : cases) {
    for (const RuleSet rules : {RuleSet::Extended, RuleSet::Classic}) {
      const std::string expected =
          OutputName(0, rules == RuleSet::Extended ? c.extended : c.classic);
      SCOPED_TRACE(std::string(c.name) + ", " + expected);
      CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 1, {{0, c.bytes}}, 0x5A));
      bench.settings.rules = rules;
      const CarveResult result = CarveTiffRaw(bench.context, 0);
      EXPECT_TRUE(result.Kept());
      // Every case here is kept under both rule sets; only the extended rules report the structure
      // verdict, the classic ones none.
      EXPECT_EQ(result.verdict, rules == RuleSet::Extended ? Verdict::Structure : Verdict::None);
      ASSERT_EQ(bench.output.Files(), std::vector<std::string>{expected});
      EXPECT_EQ(bench.output.Read(expected), c.bytes);
    }
  }
}

// Under the classic rules a preview that does not decode keeps the raw file
// back; under the extended rules its complete walk proves it.
TEST(TiffRaw, StructureWithoutADecodablePreviewIsKeptUnderTheExtendedRules) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* extended;
    size_t trailer;  // bytes after what any directory reaches
  };
  const std::vector<Case> cases = {
      // Stripped by its authors: its JPEG preview regions hold no picture.
      {"exiftool's Nikon D70 NEF", Sample("exiftool-Nikon.nef"), ".NEF", 0},
      {"exiftool's CR2 with a dummy preview, then \"Non-TIFF data test\"",
       Sample("exiftool-CanonRaw.cr2"), ".CR2", 18},
  };
  // If either sample is missing the whole test is skipped.
  for (const Case& c : cases)
    if (c.bytes.empty()) GTEST_SKIP() << "samples missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t last = SectorsFor(c.bytes.size()) - 1;
    const auto image = ImageWith(last + 3, {{0, c.bytes}}, 0x5A);
    {
      CarverBench bench(image);
      const CarveResult result = CarveTiffRaw(bench.context, 0);
      // Under the classic rules the file is refused yet keeps its sectors, since its structure is
      // whole.
      EXPECT_EQ(result.refusal, Refusal::ValidationFailed);
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_TRUE(Marked(bench, 0, last));
      EXPECT_FALSE(bench.bitmap.IsSectorMarked(last + 1));
    }
    {
      CarverBench bench(image);
      bench.settings.rules = RuleSet::Extended;
      const CarveResult result = CarveTiffRaw(bench.context, 0);
      EXPECT_TRUE(result.Kept());
      EXPECT_EQ(result.verdict, Verdict::Structure);
      // The walk's end falls before the sample's trailing bytes, so only the walked part is
      // written: 18 bytes fewer for the CR2.
      const std::vector<uint8_t> walked(c.bytes.begin(), c.bytes.end() - c.trailer);
      EXPECT_EQ(result.length, int64_t(walked.size()));
      const std::string name = OutputName(0, c.extended);
      // The undecodable preview is not written beside the raw file.
      ASSERT_EQ(bench.output.Files(), std::vector<std::string>{name});  // no preview beside it
      EXPECT_EQ(bench.output.Read(name), walked);
      EXPECT_EQ(bench.context.savedFiles, 1);
      ASSERT_EQ(bench.context.output->Records().size(), 1u);
      EXPECT_EQ(bench.context.output->Records()[0].verdict, Verdict::Structure);
      EXPECT_TRUE(Marked(bench, 0, last));
      EXPECT_FALSE(bench.bitmap.IsSectorMarked(last + 1));
    }
  }
}

TEST(TiffRaw, PreviewThatDecodesGivesTheVerdictDecoded) {
  const auto preview = MakeJpeg(320, 240);
  const auto cr2 = Cr2(preview);
  const auto image = ImageWith(SectorsFor(cr2.size()) + 1, {{0, cr2}}, 0x5A);
  {
    CarverBench bench(image);
    bench.settings.rules = RuleSet::Extended;
    const CarveResult result = CarveTiffRaw(bench.context, 0);
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    ASSERT_EQ(bench.output.Files(), (std::vector<std::string>{"AAAAAAAA.CR2", "AAAAAAAA.JPG"}));
    // Both records, the raw file's and the preview's, carry the decoded verdict.
    for (const RescuedRecord& record : bench.context.output->Records())
      EXPECT_EQ(record.verdict, Verdict::Decoded) << record.name;
  }
  // The preview decodes but the folder will not take its copy (a folder
  // stands under its name): the classic rules give the raw file up, the
  // extended rules keep it on the decode's word.
  for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
    SCOPED_TRACE(rules == RuleSet::Extended ? "extended" : "classic");
    CarverBench bench(image);
    bench.settings.rules = rules;
    // A folder of the preview's name makes its write fail.
    std::filesystem::create_directory(bench.output.Path() + "AAAAAAAA.JPG");
    const CarveResult result = CarveTiffRaw(bench.context, 0);
    // Each rule set counts the one failed write.
    EXPECT_EQ(bench.context.failedWrites, 1);
    if (rules == RuleSet::Classic) {
      EXPECT_EQ(result.refusal, Refusal::ValidationFailed);
      // Under the classic rules the raw file depends on the preview's copy, so its write is
      // abandoned too.
      EXPECT_FALSE(std::filesystem::exists(bench.output.Path() + "AAAAAAAA.CR2"));
      continue;
    }
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read("AAAAAAAA.CR2"), cr2);
    ASSERT_EQ(bench.context.output->Records().size(), 1u);
    EXPECT_EQ(bench.context.output->Records()[0].verdict, Verdict::Decoded);
  }
}

}  // namespace
}  // namespace snapsalvage
