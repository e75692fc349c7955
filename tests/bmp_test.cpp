#include "carvers/images/bmp.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QImageReader>
#include <QtGlobal>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <set>

#include "scan/file_bytes.h"
#include "source/byte_order.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// A bench on which BMP is among the chosen types.
using BmpBench = ChosenTypesBench<kTypeJpeg | kTypeBmp>;

bool HaveConvert() {
  return std::system("command -v convert >/dev/null 2>&1") == 0;
}

// A bitmap written by ImageMagick: `options` go before the output name, whose
// prefix (BMP3:, BMP2:, BMP:) picks the header variant.
std::vector<uint8_t> Convert(const std::string& options, const std::string& format) {
  return MadeByScript("convert -seed 7 " + options + " " + format + ":out");
}

void PutLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

// A 4 x 2 picture of 16 colours in RLE4, which ImageMagick does not write.
std::vector<uint8_t> Rle4Bitmap() {
  std::vector<uint8_t> bmp(14 + 40 + 64);
  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLe32(bmp, 10, 118);  // pixel data offset
  PutLe32(bmp, 14, 40);
  PutLe32(bmp, 18, 4);
  PutLe32(bmp, 22, 2);
  bmp[26] = 1;  // planes
  bmp[28] = 4;  // bits per pixel
  bmp[30] = 2;  // BI_RLE4
  PutLe32(bmp, 34, 8);
  PutLe32(bmp, 46, 16);
  for (int c = 0; c < 16; ++c)
    bmp[54 + 4 * c] = bmp[55 + 4 * c] = bmp[56 + 4 * c] = uint8_t(c * 16);
  // Row 0: four pixels alternating 1 and 2; row 1: four of 3; end of bitmap.
  bmp.insert(bmp.end(), {0x04, 0x12, 0x00, 0x00, 0x04, 0x33, 0x00, 0x01});
  PutLe32(bmp, 2, uint32_t(bmp.size()));
  return bmp;
}

// A 6 x 3 picture of 16 colours in RLE8 with literal runs, the one code the
// reader refuses to see cut short, which ImageMagick does not write. The
// reader measures every run against the end of the first row it unpacks: the
// second literal of the bottom row asks for 5 pixels where 3 remain, so it
// reads 3, skips one byte to stay even and takes the next two as a run of
// none; the literal of 8 in the middle row spills past its row unshortened.
// The top row's move reaches far below the picture and stops at its last
// row, so the literal after it is still read.
std::vector<uint8_t> Rle8Bitmap() {
  std::vector<uint8_t> bmp(14 + 40 + 64);
  bmp[0] = 'B';
  bmp[1] = 'M';
  PutLe32(bmp, 10, 118);
  PutLe32(bmp, 14, 40);
  PutLe32(bmp, 18, 6);
  PutLe32(bmp, 22, 3);
  bmp[26] = 1;
  bmp[28] = 8;
  bmp[30] = 1;  // BI_RLE8
  PutLe32(bmp, 46, 16);
  for (int c = 0; c < 16; ++c) bmp[54 + 4 * c] = bmp[56 + 4 * c] = uint8_t(c * 16);
  bmp.insert(bmp.end(),
             {0x00, 0x03, 1,    2,    3,    0x00, 0x00, 0x05, 4,  5,    6,    7,   8,    0x00,
              0x00, 0x00, 0x00, 0x08, 1,    2,    3,    4,    5,  6,    7,    8,   0x00, 0x00,  //
              0x00, 0x02, 2,    200,  0x00, 0x03, 9,    10,   11, 0x00, 0x00, 0x01});
  PutLe32(bmp, 2, uint32_t(bmp.size()));
  return bmp;
}

TEST(CarveBmp, RescuesEveryBitmapVariantByteForByte) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"24-bit", Convert("-size 64x48 plasma: -type TrueColor", "BMP3")},
      {"8-bit palette", Convert("-size 64x48 plasma: -type Palette", "BMP3")},
      {"RLE8", Convert("-size 64x48 plasma: -type Palette -compress RLE", "BMP3")},
      {"1-bit", Convert("-size 64x48 plasma: -monochrome", "BMP3")},
      {"OS/2 core header", Convert("-size 64x48 plasma:", "BMP2")},
      {"V5 header, 16-bit bit fields",
       Convert("-size 64x48 plasma: -define bmp:subtype=RGB565", "BMP")},
      {"V5 header, 32-bit with alpha", Convert("-size 64x48 plasma: -alpha set", "BMP")},
      {"smallest, 58 bytes", Convert("-size 1x1 xc:red", "BMP3")},
      {"RLE4", Rle4Bitmap()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    BmpBench bench(ImageWith(SectorsFor(c.bytes.size()) + 6, {{3, c.bytes}}, 0xC3));
    CarveBmp(bench.context, 3 * 512);
    ASSERT_EQ(bench.output.Files(), std::vector<std::string>{"AAAAAAAD.BMP"});
    EXPECT_EQ(bench.output.Read("AAAAAAAD.BMP"), c.bytes);
    EXPECT_EQ(bench.context.savedFiles, 1);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(3, SectorsFor(c.bytes.size())));
  }
}

TEST(CarveBmp, StepsOverSectorsOfAnEarlierFile) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto bmp = Convert("-size 64x48 plasma: -type TrueColor", "BMP3");
  ASSERT_FALSE(bmp.empty());
  std::vector<uint8_t> spliced(bmp.begin(), bmp.begin() + 1024);
  spliced.resize(3 * 512, 0xAB);  // sector 6 belongs to another file
  spliced.insert(spliced.end(), bmp.begin() + 1024, bmp.end());
  for (const uint32_t mask : {uint32_t{kTypeBmp}, uint32_t{kTypeJpeg}}) {
    BmpBench bench(ImageWith(SectorsFor(spliced.size()) + 4, {{4, spliced}}));
    bench.settings.typeMask = mask;
    bench.bitmap.MarkSector(6);
    CarveBmp(bench.context, 4 * 512);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(spliced.size())));
    if (mask == kTypeBmp) {
      EXPECT_EQ(bench.output.Read("AAAAAAAE.BMP"), bmp);
    }
  }
}

TEST(CarveBmp, TypeNotChosenClaimsTheStatedLengthReadingOnlyTheHeader) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto bmp =
      Convert("-size 400x200 plasma: -type TrueColor", "BMP3");  // several read-ahead windows
  ASSERT_GT(bmp.size(), 3u * 65536);
  int readsWhenChosen = 0;
  for (const bool chosen : {true, false}) {
    BmpBench bench(ImageWith(SectorsFor(bmp.size()) + 8, {{2, bmp}}));
    bench.settings.typeMask = chosen ? kTypeBmp : kTypeJpeg | kTypeRaw;
    const int before = bench.source->reads;
    CarveBmp(bench.context, 2 * 512);
    const int reads = bench.source->reads - before;
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(bmp.size())));
    if (chosen) {
      readsWhenChosen = reads;
      EXPECT_EQ(bench.output.Files().size(), 1u);
    } else {
      EXPECT_LE(reads, 1);
      EXPECT_TRUE(bench.output.Files().empty());
      EXPECT_EQ(bench.context.savedFiles, 0);
    }
  }
  EXPECT_GT(readsWhenChosen, 3);
}

TEST(CarveBmp, StatedLengthDecidesTheSectorsTaken) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto real = Convert("-size 64x48 plasma: -type TrueColor", "BMP3");
  ASSERT_GT(SectorsFor(real.size()), 10);
  struct Case {
    uint32_t stated;
    int sectorsTaken;
    int64_t writtenLength;  // -1: nothing written
  };
  // Beyond 100 MiB the window is not cut: the decoder sees the whole first sector.
  const Case cases[] = {
      {1024, 2, 1024},                     // an exact multiple of the sector
      {1025, 3, 1025},       {58, 1, 58},  // the reader accepts a picture short of rows
      {57, 1, 57},                         // below the bound: cut, yet still handed over
      {54, 1, -1},                         // headers without a single pixel
      {40, 1, -1},           {0, 1, -1},  {104857601, 1, 512}, {0x80000000u, 1, 512},
      {0xFFFFFFFFu, 1, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stated);
    auto bmp = real;
    PutLe32(bmp, 2, c.stated);
    BmpBench bench(ImageWith(SectorsFor(bmp.size()) + 2, {{0, bmp}}));
    CarveBmp(bench.context, 0);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(0, c.sectorsTaken));
    if (c.writtenLength < 0) {
      EXPECT_TRUE(bench.output.Files().empty());
    } else {
      ASSERT_EQ(bench.output.Files().size(), 1u);
      EXPECT_EQ(bench.output.Read("AAAAAAAA.BMP"),
                std::vector<uint8_t>(bmp.begin(), bmp.begin() + c.writtenLength));
    }
  }
}

TEST(CarveBmp, HeaderFaultsAndUnreadableSectorsGiveEverythingBack) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto real = Convert("-size 64x48 plasma: -type TrueColor", "BMP3");
  ASSERT_FALSE(real.empty());
  auto notBm = real;
  notBm[1] = 'A';
  auto reserved1 = real;
  reserved1[6] = 1;
  auto reserved2 = real;
  reserved2[9] = 0x80;
  for (const auto& bmp : {notBm, reserved1, reserved2}) {
    BmpBench bench(ImageWith(SectorsFor(bmp.size()) + 2, {{1, bmp}}));
    CarveBmp(bench.context, 512);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
  for (const int64_t bad : {1, 5}) {
    SCOPED_TRACE(bad);
    BmpBench bench(ImageWith(SectorsFor(real.size()) + 2, {{1, real}}), {bad});
    CarveBmp(bench.context, 512);
    EXPECT_TRUE(MarkedSectors(bench).empty());
    EXPECT_TRUE(bench.output.Files().empty());
  }
  // Not chosen, an unreadable sector inside the picture is never read.
  BmpBench bench(ImageWith(SectorsFor(real.size()) + 2, {{1, real}}), {5});
  bench.settings.typeMask = kTypeJpeg;
  CarveBmp(bench.context, 512);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(real.size())));
}

// The toolkit's reader accepts a bitmap whose last rows are missing, so the
// file is kept as far as it goes, but as cut and never as decoded, under
// either rules.
TEST(CarveBmp, CutByTheEndIsKeptShortMarkedTruncatedNotDecoded) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto bmp = Convert("-size 64x48 plasma: -type TrueColor", "BMP3");
  ASSERT_GT(SectorsFor(bmp.size()), 8);
  for (const bool sourceEnds : {false, true}) {
    for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
      SCOPED_TRACE(std::string(sourceEnds ? "source ends" : "range ends") +
                   (rules == RuleSet::Classic ? ", classic" : ", extended"));
      // The source cut in the middle of the pixel data, or a range ending there.
      BmpBench bench(ImageWith(sourceEnds ? 8 : SectorsFor(bmp.size()) + 4, {{2, bmp}}));
      bench.settings.rules = rules;
      if (!sourceEnds) bench.context.rangeLastSector = 7;
      EXPECT_TRUE(CarveBmp(bench.context, 2 * 512).Kept());
      EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, 6));
      ASSERT_EQ(bench.output.Files().size(), 1u);
      EXPECT_EQ(bench.output.Read("AAAAAAAC.BMP"),
                std::vector<uint8_t>(bmp.begin(), bmp.begin() + 6 * 512));
      const RescuedRecord& record = bench.context.output->Records()[0];
      EXPECT_TRUE(record.truncated);
      EXPECT_NE(record.verdict, Verdict::Decoded);
    }
  }
  // Whole, the same bitmap is decoded and not cut.
  BmpBench bench(ImageWith(SectorsFor(bmp.size()) + 4, {{2, bmp}}));
  bench.settings.rules = RuleSet::Extended;
  EXPECT_TRUE(CarveBmp(bench.context, 2 * 512).Kept());
  ASSERT_EQ(bench.context.output->Records().size(), 1u);
  EXPECT_FALSE(bench.context.output->Records()[0].truncated);
  EXPECT_EQ(bench.context.output->Records()[0].verdict, Verdict::Decoded);
}

TEST(CarveBmp, UndecodableBitmapKeepsItsSectorsButIsNotWritten) {
  std::vector<uint8_t> garbage(3000, 0x5A);
  garbage[0] = 'B';
  garbage[1] = 'M';
  PutLe32(garbage, 2, 3000);
  PutLe32(garbage, 6, 0);
  BmpBench bench(ImageWith(10, {{0, garbage}}));
  CarveBmp(bench.context, 0);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(0, 6));
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_EQ(bench.context.savedFiles, 0);
}

// The carver's verdict, here from the bytes in memory.
bool StreamedDecodes(const std::vector<uint8_t>& bytes) {
  MemoryFileBytes file(bytes);
  return BmpDecodes(file);
}

TEST(BmpDecodes, PixelsBeyondTheToolkitsDefaultLimitStillDecode) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  // 6000 x 6000 at 24 bits unpacks to 144 MB, a bitmap file of under 100 MiB
  // at 16 bits. Only the start is given: the reader accepts missing rows, so
  // only the size of the picture can refuse it.
  auto bmp = Convert("-size 64x48 plasma: -type TrueColor", "BMP3");
  PutLe32(bmp, 18, 6000);
  PutLe32(bmp, 22, 6000);
  EXPECT_TRUE(StreamedDecodes(bmp));
  // A header claiming gigapixels is refused at once instead of exhausting memory.
  PutLe32(bmp, 18, 60000);
  PutLe32(bmp, 22, 60000);
  EXPECT_FALSE(StreamedDecodes(bmp));
}

TEST(BmpDecodes, DamagedHeadersNeverCrash) {
  const auto bmp = Rle4Bitmap();
  std::mt19937 random(99);
  for (int i = 0; i < 500; ++i) {
    auto damaged = bmp;
    for (int k = 0; k < 4; ++k) damaged[2 + random() % (damaged.size() - 2)] = uint8_t(random());
    StreamedDecodes(damaged);
  }
  EXPECT_FALSE(StreamedDecodes({}));
}

// The verdict the carver took from the toolkit before it streamed: decoding
// the whole picture, under the raised allocation limit.
bool ToolkitDecodes(const std::vector<uint8_t>& bytes) {
  const int limit = QImageReader::allocationLimit();
  if (limit != 0 && limit < 256) QImageReader::setAllocationLimit(256);
  QImage picture;
  return picture.loadFromData(bytes.data(), int(bytes.size()), "BMP") && !picture.isNull();
}

// Keeps the toolkit's warnings about refused pictures out of the test log.
class QuietToolkit {
 public:
  QuietToolkit()
      : previous_(
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {})) {}
  ~QuietToolkit() { qInstallMessageHandler(previous_); }

 private:
  QtMessageHandler previous_;
};

// A bottom-up bitmap turned top-down: rows reversed, height negated.
std::vector<uint8_t> TopDown(std::vector<uint8_t> bmp) {
  const uint32_t at = Le32(&bmp[10]);
  const int32_t width = int32_t(Le32(&bmp[18])), height = int32_t(Le32(&bmp[22]));
  const size_t stride = (size_t(width) * Le16(&bmp[28]) + 31) / 32 * 4;
  for (int32_t r = 0; r < height / 2; ++r)
    std::swap_ranges(bmp.begin() + at + r * stride, bmp.begin() + at + (r + 1) * stride,
                     bmp.begin() + at + (height - 1 - r) * stride);
  PutLe32(bmp, 22, uint32_t(-height));
  return bmp;
}

// A Windows bitmap given the 64-byte OS/2 2.x header, which no tool here
// writes: the 40 bytes they share and 24 more.
std::vector<uint8_t> Os2Header(std::vector<uint8_t> bmp) {
  bmp.insert(bmp.begin() + 54, 24, 0);
  PutLe32(bmp, 2, uint32_t(bmp.size()));
  PutLe32(bmp, 10, Le32(&bmp[10]) + 24);
  PutLe32(bmp, 14, 64);
  return bmp;
}

struct Variant {
  std::string what;
  std::vector<uint8_t> bytes;
};

// Damaged copies of a sound bitmap: cut at many lengths, each header field
// set to values on both sides of what the reader accepts, and bytes flipped.
std::vector<Variant> Variants(const std::vector<uint8_t>& bmp, unsigned seed, bool hugeSizes) {
  std::vector<Variant> out;
  const int64_t n = int64_t(bmp.size());
  const uint32_t pixelsAt = Le32(&bmp[10]);
  const uint32_t infoSize = Le32(&bmp[14]);
  const bool core = infoSize == 12;
  const int64_t tableAt = 14 + infoSize;
  const bool runLengths = !core && (bmp[30] == 1 || bmp[30] == 2);

  // Every length through the headers, around where the table and the pixels
  // begin, over the whole of a run-length stream, and spread over the rest.
  std::set<int64_t> lengths;
  for (int64_t l = 0; l <= std::min<int64_t>(n, tableAt + 16); ++l) lengths.insert(l);
  for (const int64_t mark : {tableAt, tableAt + 12, int64_t(pixelsAt), n})
    for (int64_t d = -2; d <= 2; ++d) lengths.insert(mark + d);
  if (runLengths)
    for (int64_t l = pixelsAt; l <= n; ++l) lengths.insert(l);
  for (int k = 1; k < 24; ++k) lengths.insert(n * k / 24);
  for (const int64_t l : lengths)
    if (l >= 0 && l < n)
      out.push_back({"cut to " + std::to_string(l), {bmp.begin(), bmp.begin() + l}});

  // Each field changed in the whole file, and again with the last bytes
  // missing, which cuts short the final literal run of a run-length stream.
  const auto set = [&](const std::string& field, size_t at, int size, int64_t value) {
    std::vector<uint8_t> b = bmp;
    for (int i = 0; i < size; ++i) b[at + i] = uint8_t(uint64_t(value) >> (8 * i));
    const std::string what = field + " = " + std::to_string(value);
    out.push_back({what + ", cut to " + std::to_string(n - 5), {b.begin(), b.end() - 5}});
    out.push_back({what, std::move(b)});
  };
  struct Field {
    const char* name;
    size_t at;
    int size;
    std::vector<int64_t> values;
  };
  const int64_t height = core ? int16_t(Le16(&bmp[20])) : int32_t(Le32(&bmp[22]));
  std::vector<Field> fields = {
      {"pixel offset",
       10,
       4,
       {0, 1, 13, 14, 26, 53, 54, 55, pixelsAt - 4, pixelsAt - 1, pixelsAt + 1, pixelsAt + 4, n - 1,
        n, n + 1, INT_MAX, -1, INT_MIN}},
      {"header size", 14, 4, {0,   11,  12,  13,  16,  39,     40,     41,      64,  100, 107,
                              108, 123, 124, 125, 200, n - 14, n - 13, INT_MAX, -12, -1}},
  };
  if (core) {
    fields.push_back({"width", 18, 2, {0, 1, 0x7FFF, 0x8000, 0xFFFF}});
    fields.push_back({"height", 20, 2, {0, 1, 2 * height, -height, 0x7FFF, 0x8000, 0xFFFF}});
    fields.push_back({"planes", 22, 2, {0, 2, 0x101}});
    fields.push_back({"bit count", 24, 2, {0, 1, 2, 4, 8, 15, 16, 24, 32, 33, 0x108, 0xFFFF}});
  } else {
    const int64_t entry = 4, roomForColours = (n - tableAt) / entry;
    fields.push_back(
        {"width",
         18,
         4,
         {0, 1, 2, -1, 16384, 16385, 67108863, 67108864, 268435456, INT_MAX, INT_MIN}});
    fields.push_back(
        {"height",
         22,
         4,
         {0, 1, -1, 2 * height, -height, 16384, 16385, INT_MAX, INT_MIN, INT_MIN + 1}});
    fields.push_back({"planes", 26, 2, {0, 2, 0x101}});
    fields.push_back({"bit count", 28, 2, {0, 1, 2, 4, 8, 15, 16, 24, 32, 33, 0x108, 0xFFFF}});
    fields.push_back({"compression", 30, 4, {0, 1, 2, 3, 4, 5, 0x100, -1, INT_MIN}});
    fields.push_back({"colours used",
                      46,
                      4,
                      {0, 1, 2, 15, 16, 17, 255, 256, 257, roomForColours - 1, roomForColours,
                       roomForColours + 1, -1, INT_MIN}});
    // Masks: inside the longer headers, or after the 40-byte one.
    for (int m = 0; m < (infoSize >= 108 ? 4 : bmp[30] == 3 ? 3 : 0); ++m)
      fields.push_back({"mask", size_t(54 + 4 * m), 4, {0, 0xFFFFFFFF, 0x80000000, 0xF800}});
  }
  for (const Field& f : fields)
    for (const int64_t v : f.values)
      if (f.at + f.size <= bmp.size())
        set(std::string(f.name) + " at " + std::to_string(f.at), f.at, f.size, v);

  // Sizes on both sides of the reader's bounds: 16384 x 16384 pixels, the
  // allocation limit at 4 bytes a pixel, and a row's bit count. Pictures the
  // reader accepts are allocated whole, so only a few of them are this large.
  if (hugeSizes && !core) {
    const std::pair<int64_t, int64_t> sizes[] = {
        {8192, 8192},   {8192, 8193},  {8193, -8192},  {2048, -2048},   {16384, 16384},
        {16384, 16385}, {65536, 1024}, {65536, 1025},  {67108863, 1},   {67108864, 1},
        {1, 67108864},  {1, 67108865}, {268435456, 1}, {1, -268435456}, {16385, -16384}};
    for (const auto& [w, h] : sizes) {
      std::vector<uint8_t> b = bmp;
      PutLe32(b, 18, uint32_t(w));
      PutLe32(b, 22, uint32_t(h));
      out.push_back({std::to_string(w) + " x " + std::to_string(h), std::move(b)});
    }
  }

  // Flipped bytes, mostly in the headers and table, and some cut short too;
  // in a run-length stream, flips among the codes.
  std::mt19937 random(seed);
  const int64_t front = std::min<int64_t>(n, pixelsAt + 16);
  for (int i = 0; i < 40 + (runLengths ? 40 : 0); ++i) {
    std::vector<uint8_t> b = bmp;
    const bool inCodes = runLengths && i >= 40;
    std::string what = "flipped";
    for (int k = 0, count = 1 + int(random() % 3); k < count; ++k) {
      const int64_t at = inCodes        ? pixelsAt + random() % (n - pixelsAt)
                         : random() % 3 ? 2 + random() % (front - 2)
                                        : 2 + random() % (n - 2);
      b[at] ^= uint8_t(1 + random() % 255);
      what += " " + std::to_string(at);
    }
    if (i % 4 == 3) {
      b.resize(random() % b.size());
      what += ", cut to " + std::to_string(b.size());
    }
    out.push_back({what, std::move(b)});
  }
  return out;
}

TEST(BmpDecodes, GivesTheToolkitsVerdictOnRealAndDamagedBitmaps) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  QuietToolkit quiet;
  // Odd width, so every row is padded. Colours are reduced without
  // dithering, which costs ImageMagick a second a picture.
  const std::string picture = "-size 13x7 plasma:";
  const std::string palette = picture + " +dither -colors 256";
  const std::string twoGreys = picture + " -colorspace gray +dither -colors 2";
  struct Fixture {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t infoSize;
    int bits;
    int compression;
    bool hugeSizes = false;
  };
  const auto trueColour = Convert(picture + " -type TrueColor", "BMP3");
  const auto eightBit = Convert(palette + " -compress None", "BMP3");
  const Fixture fixtures[] = {
      {"24-bit", trueColour, 40, 24, 0, true},
      {"32-bit", Convert(picture + " -alpha set -define bmp3:alpha=true", "BMP3"), 40, 32, 0},
      {"8-bit palette", eightBit, 40, 8, 0, true},
      {"RLE8", Convert("-size 40x30 plasma: +dither -colors 8 -compress RLE", "BMP3"), 40, 8, 1,
       true},
      // The reader clears a 4-bit picture and inverts a 1-bit one whole,
      // too slowly at the largest sizes.
      {"4-bit palette", Convert(picture + " +dither -colors 16 -compress None", "BMP3"), 40, 4, 0},
      {"1-bit", Convert(twoGreys, "BMP3"), 40, 1, 0},
      {"16-bit bit fields after the header",
       Convert(picture + " -define bmp:subtype=RGB565", "BMP3"), 40, 16, 3},
      {"16-bit 555 bit fields", Convert(picture + " -define bmp:subtype=RGB555", "BMP3"), 40, 16,
       3},
      {"core header, 24-bit", Convert(picture, "BMP2"), 12, 24, 0},
      {"core header, 8-bit", Convert(palette, "BMP2"), 12, 8, 0},
      {"core header, 1-bit", Convert(twoGreys, "BMP2"), 12, 1, 0},
      {"V4 header, 1-bit", Convert(twoGreys, "BMP"), 108, 1, 0},
      {"V5 header, 24-bit", Convert(picture + " -type TrueColor", "BMP"), 124, 24, 0},
      {"V5 header, 32-bit bit fields with alpha", Convert(picture + " -alpha set", "BMP"), 124, 32,
       3, true},
      {"V5 header, 16-bit bit fields", Convert(picture + " -define bmp:subtype=RGB565", "BMP"), 124,
       16, 3},
      {"V5 header, RLE8", Convert(palette, "BMP"), 124, 8, 1},
      {"OS/2 2.x header, 24-bit", Os2Header(trueColour), 64, 24, 0},
      {"top-down 24-bit", TopDown(trueColour), 40, 24, 0},
      {"top-down 8-bit", TopDown(eightBit), 40, 8, 0},
      {"RLE4", Rle4Bitmap(), 40, 4, 2, true},
      {"RLE8 with literal runs", Rle8Bitmap(), 40, 8, 1},
  };
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.name);
    ASSERT_GT(f.bytes.size(), 58u);
    const bool core = f.infoSize == 12;
    ASSERT_EQ(Le32(&f.bytes[14]), f.infoSize);
    ASSERT_EQ(Le16(&f.bytes[core ? 24 : 28]), f.bits);
    if (!core) {
      ASSERT_EQ(Le32(&f.bytes[30]), uint32_t(f.compression));
    }
    EXPECT_TRUE(ToolkitDecodes(f.bytes));
  }
  int cases = 0, accepted = 0;
  std::vector<std::string> disagreements;
  const auto compare = [&](const std::string& what, const std::vector<uint8_t>& bytes) {
    const bool toolkit = ToolkitDecodes(bytes);
    ++cases;
    accepted += toolkit;
    if (StreamedDecodes(bytes) != toolkit)
      disagreements.push_back(what + ": the toolkit says " + (toolkit ? "decodes" : "fails"));
  };
  unsigned seed = 1;
  for (const Fixture& f : fixtures) {
    compare(std::string(f.name) + ", sound", f.bytes);
    for (const Variant& v : Variants(f.bytes, seed++, f.hugeSizes))
      compare(std::string(f.name) + ", " + v.what, v.bytes);
  }
  // With the allocation limit off only the reader's own bounds remain: 16384
  // x 16384 pixels and a row's bit count, which depends on the depth.
  const int limit = QImageReader::allocationLimit();
  QImageReader::setAllocationLimit(0);
  for (const std::vector<uint8_t>& bmp : {trueColour, eightBit}) {
    const std::pair<int64_t, int64_t> sizes[] = {
        {16384, 16384}, {16384, 16385}, {16385, 16384}, {67108863, 4},  {67108864, 4},
        {268435452, 1}, {268435453, 1}, {1, 268435456}, {1, 268435457}, {16385, -16384}};
    for (const auto& [w, h] : sizes) {
      std::vector<uint8_t> b = bmp;
      PutLe32(b, 18, uint32_t(w));
      PutLe32(b, 22, uint32_t(h));
      compare("no limit, " + std::to_string(Le16(&bmp[28])) + "-bit " + std::to_string(w) + " x " +
                  std::to_string(h),
              b);
    }
  }
  QImageReader::setAllocationLimit(limit);
  std::string listed;
  for (size_t i = 0; i < std::min<size_t>(disagreements.size(), 25); ++i)
    listed += disagreements[i] + "\n";
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " of " << cases << ":\n" << listed;
  // Both verdicts are common, so agreement is no accident of one of them.
  EXPECT_GT(accepted, cases / 5);
  EXPECT_LT(accepted, cases * 4 / 5);
}

// File bytes that give out from one offset on, as a source with a bad sector
// would, and record the largest slice asked for and the bytes handed over.
class LimitedFileBytes final : public FileBytes {
 public:
  LimitedFileBytes(const std::vector<uint8_t>& bytes, int64_t readableUpTo)
      : memory_(bytes), readableUpTo_(readableUpTo) {}
  int64_t Size() const override { return memory_.Size(); }
  int64_t ReadAt(int64_t at, uint8_t* out, int64_t count) override {
    largestAsk = std::max(largestAsk, count);
    const int64_t allowed = std::clamp<int64_t>(readableUpTo_ - at, 0, count);
    const int64_t got = memory_.ReadAt(at, out, allowed);
    if (got < std::min(count, Size() - at)) failed_ = true;
    handedOver += got;
    return got;
  }
  bool Failed() const override { return failed_; }
  int64_t largestAsk = 0;
  int64_t handedOver = 0;

 private:
  MemoryFileBytes memory_;
  int64_t readableUpTo_;
  bool failed_ = false;
};

TEST(BmpDecodes, ReadsOnceInSlicesAndFailsWhereTheSourceDoes) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"24-bit", Convert("-size 400x200 plasma: -type TrueColor", "BMP3")},  // several slices
      {"RLE8", Rle8Bitmap()},
      {"RLE4", Rle4Bitmap()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t size = int64_t(c.bytes.size());
    LimitedFileBytes whole(c.bytes, size);
    EXPECT_TRUE(BmpDecodes(whole));
    EXPECT_LE(whole.largestAsk, 1 << 20);
    EXPECT_EQ(whole.handedOver, size);
    // Bytes the toolkit would forgive as missing rows are unreadable here,
    // not absent: nothing proves the picture.
    LimitedFileBytes broken(c.bytes, size - 2);
    EXPECT_FALSE(BmpDecodes(broken));
    EXPECT_TRUE(StreamedDecodes({c.bytes.begin(), c.bytes.end() - 2}));
  }
}

}  // namespace
}  // namespace snapsalvage
