/*
 * Tests of CarveRaf, which claims a raw file starting at a given sector from the lengths and
 * preview offset in its header. Each test builds a file with Raf(), places it in a disk image
 * filled with 0x5A by ImageWith, and runs the carver on a CarverBench. It then checks the files
 * written, their local times, the sectors marked in the bitmap and, in places, how many reads the
 * source took.
 */
#include "carvers/images/raf.h"
#include "carvers/images/jpeg.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// The length cap, 100 MiB: a stated length of exactly this is claimed, one byte more is not.
constexpr int64_t kLimit = 104857600;

// The first `length` bytes; the caller keeps `length` within the vector's size.
std::vector<uint8_t> Prefix(const std::vector<uint8_t>& bytes, int64_t length) {
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + length);
}

// Writes `value` most significant byte first, so 0x01020304 becomes 01 02 03 04 at `at`.
void PutBe32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (24 - 8 * i));
}

// Values put at header offsets 68, 100 and 128, and the JPEG's offset, which also goes at 84 with
// its size at 88.
struct RafFields {
  uint32_t at68, at100, at128, jpegOffset;
};

// A RAF of `size` bytes: the mark, the header fields the carver reads, and
// the JPEG at its offset.
std::vector<uint8_t> Raf(const RafFields& f, const std::vector<uint8_t>& jpeg, size_t size) {
  // The file is at least long enough to hold the JPEG at its offset, whatever `size` asks; bytes
  // not written stay 0x66.
  std::vector<uint8_t> file(std::max(size, f.jpegOffset + jpeg.size()), 0x66);
  std::memcpy(file.data(), "FUJIFILMCCD-RAW 0201FF383501", 28);
  // Bytes 28 to 147 are zeroed, so any header field not set below reads as 0.
  std::fill(file.begin() + 28, file.begin() + 148, 0);
  PutBe32(file, 68, f.at68);
  PutBe32(file, 84, f.jpegOffset);
  PutBe32(file, 88, uint32_t(jpeg.size()));
  PutBe32(file, 100, f.at100);
  PutBe32(file, 128, f.at128);
  std::copy(jpeg.begin(), jpeg.end(), file.begin() + f.jpegOffset);
  return file;
}

TEST(Raf, RealSampleIsCutAtItsHeaderLengthWithItsPreview) {
  const auto raf = testing::ReadWholeFile("/work/shared/samples/exiftool-FujiFilm.raf");
  if (raf.empty()) GTEST_SKIP() << "sample missing";
  // The test file is cut short of its header's length: 38,430 at 128 plus
  // the JPEG offset 148 gives 38,578 bytes, more than its 38,452, so what
  // follows it on the disk completes it. The preview is an 8 x 8 JPEG.
  const auto image = ImageWith(SectorsFor(raf.size()) + 4, {{0, raf}}, 0x5A);
  CarverBench bench(image);
  CarveRaf(bench.context, 0);
  ASSERT_EQ(bench.output.Files(), (std::vector<std::string>{"AAAAAAAA.JPG", "AAAAAAAA.RAF"}));
  EXPECT_EQ(bench.output.Read("AAAAAAAA.RAF"), Prefix(image, 38578));
  EXPECT_EQ(bench.output.Read("AAAAAAAA.JPG"),
            std::vector<uint8_t>(raf.begin() + 148, raf.begin() + 148 + 12167));
  EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAA.RAF"), "2007-05-22 13:58:30");
  EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAA.JPG"), "2007-05-22 13:58:30");
  EXPECT_EQ(bench.context.savedFiles, 1);
  // 38,578 bytes span 76 sectors (75 × 512 = 38,400 falls short), so sectors 0 to 75 are claimed
  // and 76 is not.
  for (int64_t n = 0; n < 76; ++n) EXPECT_TRUE(bench.bitmap.IsSectorMarked(n)) << n;
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(76));
}

TEST(Raf, LengthAndPreviewFromTheHeader) {
  const auto jpeg = MakeJpeg(320, 240, "2014:09:10 11:12:14");
  const uint32_t n = uint32_t(jpeg.size());
  auto notJpeg = jpeg;
  notJpeg[2] = 0x00;
  struct Case {
    const char* name;
    RafFields fields;
    std::vector<uint8_t> jpeg;
    int64_t length;
    bool preview;
  };
  // The expected length is the 32-bit sum of the fields at 68 and 100, or the field at 128 plus
  // 148 when the JPEG sits at 148 and that is larger. For example, 1000 + 3000 loses to n + 5000 +
  // 148.
  const Case cases[] = {
      {"second length beyond the sum", {1000, 3000, n + 5000, 148}, jpeg, n + 5148, true},
      {"sum beyond the second length", {2000, n + 4000, 1000, 148}, jpeg, n + 6000, true},
      {"second length only read with the JPEG at 148",
       {2000, n + 4000, n + 9000, 200},
       jpeg,
       n + 6000,
       true},
      {"sum wrapping at 32 bits", {0xFFFFFF00, n + 0x1100, 0, 148}, jpeg, n + 0x1000, true},
      {"JPEG ending exactly at the file's end", {0, n + 148, 0, 148}, jpeg, n + 148, false},
      {"JPEG of wrong start bytes", {0, n + 4000, 0, 148}, notJpeg, n + 4000, false},
      {"JPEG of length 0", {0, 4000, 0, 148}, {}, 4000, false},
      {"length 0", {0, 0, 0, 200}, jpeg, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is made `length` bytes long, or longer if the JPEG needs it, so the carved prefix
    // is its own bytes.
    const auto raf = Raf(c.fields, c.jpeg, size_t(c.length));
    const auto image = ImageWith(SectorsFor(raf.size()) + 2, {{0, raf}}, 0x5A);
    CarverBench bench(image);
    CarveRaf(bench.context, 0);
    EXPECT_EQ(bench.output.Read("AAAAAAAA.RAF"), Prefix(image, c.length));
    EXPECT_EQ(bench.output.Files().size(), c.preview ? 2u : 1u);
    if (c.preview) {
      EXPECT_EQ(bench.output.Read("AAAAAAAA.JPG"), jpeg);
      EXPECT_EQ(LocalFileTime(bench.output.Path() + "AAAAAAAA.RAF"), "2014-09-10 11:12:14");
    }
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(0));
    // The sector after the last claimed one stays free; for length 0 the max makes this sector 1,
    // as sector 0 is still claimed.
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(std::max<int64_t>(1, (c.length + 511) / 512)));
  }
}

// A preview on a sector start is carved first as a photo of its own: the
// raw file takes its sectors over, comes back whole, and does not write the
// preview a second time beside it.
TEST(Raf, TakesOverAPreviewCarvedFirst) {
  const auto jpeg = MakeJpeg(320, 240, "2014:09:10 11:12:14");
  const uint32_t n = uint32_t(jpeg.size());
  const auto raf = Raf({0, 1024 + n + 3000, 0, 1024}, jpeg, 1024 + n + 3000);
  const auto image = ImageWith(SectorsFor(raf.size()) + 4, {{0, raf}}, 0x5A);
  CarverBench bench(image);
  // Byte 1024 starts sector 2, so the JPEG carver sees its own signature there first.
  CarveJpeg(bench.context, 1024);
  ASSERT_EQ(bench.output.Files(), std::vector<std::string>{"AAAAAAAC.JPG"});
  CarveRaf(bench.context, 0);
  EXPECT_EQ(bench.output.Files(), (std::vector<std::string>{"AAAAAAAA.RAF", "AAAAAAAC.JPG"}));
  EXPECT_EQ(bench.output.Read("AAAAAAAA.RAF"), raf);
  EXPECT_EQ(bench.output.Read("AAAAAAAC.JPG"), jpeg);
}

TEST(Raf, ScanRangeEndingEarlyCutsTheFile) {
  const auto jpeg = MakeJpeg(320, 240);
  const uint32_t n = uint32_t(jpeg.size());
  const auto raf = Raf({0, n + 20000, 0, 148}, jpeg, n + 20000);
  const auto image = ImageWith(SectorsFor(raf.size()) + 2, {{0, raf}}, 0x5A);
  const int64_t jpegEnd = 148 + n;
  // One cut falls a sector past the sector where the preview ends, the other a sector before it.
  for (const int64_t last : {jpegEnd / 512 + 1, jpegEnd / 512 - 1}) {
    SCOPED_TRACE(last);
    CarverBench bench(image);
    bench.context.rangeLastSector = last;
    CarveRaf(bench.context, 0);
    EXPECT_EQ(bench.output.Read("AAAAAAAA.RAF"), Prefix(image, (last + 1) * 512));
    // A preview reaching beyond the cut is not taken.
    EXPECT_EQ(bench.output.Files().size(), (last + 1) * 512 > jpegEnd ? 2u : 1u);
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(last));
  }
}

// With only JPEG in the type mask, the raw file's 3 MiB is marked taken but not written.
TEST(Raf, RawUntickedClaimsTheBodyReadingOnlyTheHeader) {
  const auto raf = Raf({0, 3 << 20, 0, 148}, MakeJpeg(320, 240), 3 << 20);
  CarverBench bench(ImageWith(SectorsFor(raf.size()) + 2, {{0, raf}}, 0x5A));
  bench.settings.typeMask = kTypeJpeg;
  bench.source->reads = 0;
  CarveRaf(bench.context, 0);
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_EQ(bench.context.savedFiles, 0);
  EXPECT_TRUE(bench.bitmap.IsSectorMarked(0));
  EXPECT_TRUE(bench.bitmap.IsSectorMarked(SectorsFor(raf.size()) - 1));
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(SectorsFor(raf.size())));
  // The header is read at most once; the body's sectors are claimed without being read.
  EXPECT_LE(bench.source->reads, 1);
}

TEST(Raf, LengthLimitAndBrokenCandidates) {
  // Raw files unticked, so the 100 MiB are claimed without being read.
  for (const int64_t length : {kLimit, kLimit + 1}) {
    SCOPED_TRACE(length);
    // Only a 512-byte header is built; the image is long enough for kLimit bytes plus two sectors.
    const auto header = Raf({0, uint32_t(length), 0, 200}, {}, 512);
    CarverBench bench(ImageWith(kLimit / 512 + 2, {{0, header}}, 0x5A));
    bench.settings.typeMask = kTypeJpeg;
    CarveRaf(bench.context, 0);
    // Sector kLimit / 512 - 1 is the last one of a kLimit-byte file; it is claimed only when the
    // length does not go over the cap.
    EXPECT_EQ(bench.bitmap.IsSectorMarked(kLimit / 512 - 1), length == kLimit);
    EXPECT_FALSE(bench.bitmap.IsSectorMarked(kLimit / 512));
  }
  const auto raf = Raf({0, 8000, 0, 148}, MakeJpeg(64, 48), 8000);
  auto noMark = raf;
  // Byte 15 is inside the mark, so the candidate no longer matches and no sector is claimed.
  noMark[15] = '_';
  {
    CarverBench bench(ImageWith(SectorsFor(raf.size()) + 2, {{0, noMark}}, 0x5A));
    CarveRaf(bench.context, 0);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  {
    // Sector 7 is unreadable, inside the 16 sectors of the 8000-byte file, so nothing is written
    // or claimed.
    CarverBench bench(ImageWith(SectorsFor(raf.size()) + 2, {{0, raf}}, 0x5A), {7});
    CarveRaf(bench.context, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
}

}  // namespace
}  // namespace snapsalvage
