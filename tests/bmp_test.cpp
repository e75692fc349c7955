#include "carvers/images/bmp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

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
  TempFolder folder;
  const std::string path = folder.Path() + "fixture.bmp";
  const std::string command =
      "convert -seed 7 " + options + " " + format + ":'" + path + "' 2>/dev/null";
  if (std::system(command.c_str()) != 0) return {};
  return testing::ReadWholeFile(path);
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

TEST(CarveBmp, RangeEndCutsThePictureShortWithoutFailing) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto bmp = Convert("-size 64x48 plasma: -type TrueColor", "BMP3");
  ASSERT_GT(SectorsFor(bmp.size()), 8);
  BmpBench bench(ImageWith(SectorsFor(bmp.size()) + 4, {{2, bmp}}));
  bench.context.rangeLastSector = 7;
  CarveBmp(bench.context, 2 * 512);
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, 6));
  // The toolkit's reader accepts a bitmap whose last rows are missing.
  ASSERT_EQ(bench.output.Files().size(), 1u);
  EXPECT_EQ(bench.output.Read("AAAAAAAC.BMP"),
            std::vector<uint8_t>(bmp.begin(), bmp.begin() + 6 * 512));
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

TEST(ValidateAndSaveBmp, PixelsBeyondTheToolkitsDefaultLimitStillDecode) {
  if (!HaveConvert()) GTEST_SKIP() << "ImageMagick convert is missing";
  // 6000 x 6000 at 24 bits unpacks to 144 MB, a bitmap file of under 100 MiB
  // at 16 bits. Only the start is given: the reader accepts missing rows, so
  // only the size of the picture can refuse it.
  auto bmp = Convert("-size 64x48 plasma: -type TrueColor", "BMP3");
  PutLe32(bmp, 18, 6000);
  PutLe32(bmp, 22, 6000);
  BmpBench bench(ImageWith(1, {}));
  EXPECT_TRUE(ValidateAndSaveBmp(bench.context, bmp, bench.output.Path() + "LARGE"));
  // A header claiming gigapixels is refused at once instead of exhausting memory.
  PutLe32(bmp, 18, 60000);
  PutLe32(bmp, 22, 60000);
  EXPECT_FALSE(ValidateAndSaveBmp(bench.context, bmp, bench.output.Path() + "HUGE"));
  EXPECT_EQ(bench.output.Files(), std::vector<std::string>{"LARGE.BMP"});
}

TEST(ValidateAndSaveBmp, DamagedHeadersNeverCrash) {
  const auto bmp = Rle4Bitmap();
  std::mt19937 random(99);
  BmpBench bench(ImageWith(1, {}));
  for (int i = 0; i < 500; ++i) {
    auto damaged = bmp;
    for (int k = 0; k < 4; ++k) damaged[2 + random() % (damaged.size() - 2)] = uint8_t(random());
    ValidateAndSaveBmp(bench.context, damaged, bench.output.Path() + "X");
  }
  EXPECT_FALSE(ValidateAndSaveBmp(bench.context, {}, bench.output.Path() + "EMPTY"));
}

}  // namespace
}  // namespace snapsalvage
