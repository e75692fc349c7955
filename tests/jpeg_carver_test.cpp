#include "carvers/images/jpeg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "carvers/images/jpeg_reassembly.h"
#include "scan/date_time.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

TEST(CarveJpeg, RescuesAPhotoByteForByteAndKeepsItsSectors) {
  const auto photo = MakeJpeg(640, 480, "2008:12:24 18:30:05");
  CarverBench bench(ImageWith(SectorsFor(photo.size()) + 40, {{10, photo}}));
  EXPECT_EQ(CarveJpeg(bench.context, 10 * 512).length, int64_t(photo.size()));
  EXPECT_EQ(bench.output.Files(), std::vector<std::string>{"AAAAAAAK.JPG"});
  EXPECT_EQ(bench.output.Read("AAAAAAAK.JPG"), photo);
  EXPECT_EQ(bench.context.savedFiles, 1);
  for (int n = 10; n < 10 + SectorsFor(photo.size()); ++n)
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(n)) << n;
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(10 + SectorsFor(photo.size())));
}

TEST(CarveJpeg, ContinuesPastSectorsOfAnEarlierFile) {
  const auto photo = MakeJpeg(320, 240);
  // The photo's second sector is taken by a file committed before: the
  // photo's bytes go on in the sector after it.
  std::vector<uint8_t> spliced(photo.begin(), photo.begin() + 512);
  spliced.resize(1024, 0xAB);
  spliced.insert(spliced.end(), photo.begin() + 512, photo.end());
  CarverBench bench(ImageWith(SectorsFor(spliced.size()) + 8, {{4, spliced}}));
  bench.bitmap.MarkSector(5);
  EXPECT_EQ(CarveJpeg(bench.context, 4 * 512).length, int64_t(photo.size()));
  EXPECT_EQ(bench.output.Read("AAAAAAAE.JPG"), photo);
}

TEST(CarveJpeg, EndMarkerSplitOverTwoSectors) {
  auto photo = MakeJpeg(64, 64);
  // Pad the entropy data with stuffed-looking bytes so that FF lands on the
  // last byte of a sector and D9 on the first of the next.
  std::vector<uint8_t> body(photo.begin(), photo.end() - 2);
  while ((body.size() + 1) % 512 != 0) body.push_back(0x00);
  body.insert(body.end(), {0xFF, 0xD9});
  CarverBench bench(ImageWith(SectorsFor(body.size()) + 4, {{0, body}}, 0x55));
  EXPECT_EQ(CarveJpeg(bench.context, 0).length, int64_t(body.size()));
}

TEST(CarveJpeg, RejectsBrokenStructuresAndGivesBackTheirSectors) {
  const auto photo = MakeJpeg(320, 240);
  auto badLength = photo;
  badLength[4] = 0;  // APP0 length 2 or less
  badLength[5] = 2;
  auto notMarker = photo;
  notMarker[20] = 0x00;  // the byte after the JFIF APP0 segment must start a marker
  std::vector<uint8_t> noEnd(photo.begin(), photo.end() - 2);
  const std::vector<uint8_t> cases[] = {badLength, notMarker, noEnd};
  for (const auto& bytes : cases) {
    CarverBench bench(ImageWith(SectorsFor(bytes.size()) + 1, {{1, bytes}}));
    EXPECT_EQ(CarveJpeg(bench.context, 512).length, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    for (int n = 0; n <= SectorsFor(bytes.size()) + 1; ++n)
      EXPECT_FALSE(bench.bitmap.IsSectorMarked(n)) << n;
  }
}

TEST(CarveJpeg, EndOfImageAfterTwentyMebibytesIsNotSearchedFor) {
  auto photo = MakeJpeg(64, 64);
  std::vector<uint8_t> huge(photo.begin(), photo.end() - 2);
  huge.resize(20971520 + 4096, 0x11);
  huge.insert(huge.end(), {0xFF, 0xD9});
  CarverBench bench(ImageWith(SectorsFor(huge.size()) + 2, {{0, huge}}));
  EXPECT_EQ(CarveJpeg(bench.context, 0).length, 0);
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(0));
}

// A photo whose end lies past 20 MiB (a 100-megapixel camera's, here a
// small photo carrying 21 MiB of application segments) is too large for the
// classic rules and rescued whole by the extended ones.
TEST(CarveJpeg, ExtendedRulesSearchTheEndUpTo256MiB) {
  const auto photo = MakeJpeg(320, 240);
  std::vector<uint8_t> large(photo.begin(), photo.begin() + 2);
  std::vector<uint8_t> segment = {0xFF, 0xEF, 0xFF, 0xFF};
  segment.resize(2 + 0xFFFF, 0x42);
  while (large.size() < 21u * 1048576) large.insert(large.end(), segment.begin(), segment.end());
  large.insert(large.end(), photo.begin() + 2, photo.end());
  const auto image = ImageWith(SectorsFor(large.size()) + 2, {{0, large}});
  {
    CarverBench bench(image);
    EXPECT_EQ(CarveJpeg(bench.context, 0).refusal, Refusal::TooLarge);
  }
  CarverBench bench(image);
  bench.settings.rules = RuleSet::Extended;
  EXPECT_EQ(CarveJpeg(bench.context, 0).length, int64_t(large.size()));
  EXPECT_EQ(bench.output.Read(OutputName(0, ".JPG")), large);
}

TEST(CarveJpeg, ThumbnailIsWrittenButItsSectorsGoBack) {
  const auto thumb = MakeJpeg(160, 120);
  CarverBench bench(ImageWith(SectorsFor(thumb.size()) + 2, {{0, thumb}}));
  EXPECT_EQ(CarveJpeg(bench.context, 0).length, int64_t(thumb.size()));
  EXPECT_EQ(bench.output.Files().size(), 1u);
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(0));
}

// Bytes of no picture that hold no end marker: another file's clusters.
std::vector<uint8_t> ForeignBytes(size_t count, uint32_t seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 23);
    if (i > 0 && bytes[i - 1] == 0xFF && bytes[i] == 0xD9) bytes[i] = 0xD8;
  }
  return bytes;
}

// A photo whose coded data is broken: a few bytes flipped, or (the photo in
// two pieces on a used card) another file's clusters between its head and
// its tail. It decodes to its end, drawing noise: never a rescued photo.
// The classic rules write it as found, marked damaged and counted apart;
// the extended rules write the part before the cluster where the data
// stopped decoding, into the damaged folder, as partial, when its pieces
// cannot be found.
TEST(CarveJpeg, APhotoWhoseDataBreaksIsDamagedNeverRescued) {
  auto flipped = MakeJpeg(320, 240);
  for (size_t i = flipped.size() / 2; i < flipped.size() / 2 + 64; ++i)
    if (flipped[i] != 0xFF && flipped[i - 1] != 0xFF) flipped[i] ^= 0x5A;
  // Clusters of eight sectors; the photo's head fills its first four.
  const auto photo = MakeJpeg(640, 480);
  constexpr int64_t kCluster = 8 * 512;
  std::vector<uint8_t> split(photo.begin(), photo.begin() + 4 * kCluster);
  const std::vector<uint8_t> foreign = ForeignBytes(3 * kCluster, 77);
  split.insert(split.end(), foreign.begin(), foreign.end());
  split.insert(split.end(), photo.begin() + 4 * kCluster, photo.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int64_t breakAt;  // where the photo's own data stops: -1 somewhere in the middle
  };
  const Case cases[] = {{"bytes flipped", flipped, -1},
                        {"split around another file", split, 4 * kCluster}};
  for (const Case& c : cases)
    for (const RuleSet rules : {RuleSet::Classic, RuleSet::Extended}) {
      SCOPED_TRACE(std::string(c.what) + (rules == RuleSet::Extended ? ", extended" : ""));
      CarverBench bench(ImageWith(SectorsFor(c.bytes.size()) + 16, {{16, c.bytes}}));
      bench.settings.rules = rules;
      bench.context.sectorsPerCluster = 8;
      const int64_t length = static_cast<int64_t>(c.bytes.size());
      EXPECT_EQ(CarveJpeg(bench.context, 16 * 512).length, length);
      // The extended rules first look for its pieces, once the passes end:
      // this one carries no thumbnail to tell them by.
      if (rules == RuleSet::Extended) {
        EXPECT_EQ(bench.context.brokenPictures.size(), 1u);
        ReassembleBrokenPictures(bench.context, true);
      }
      EXPECT_EQ(bench.context.savedFiles, 0);
      EXPECT_EQ(bench.context.damagedFiles, 1);
      const std::vector<RescuedRecord>& records = bench.context.output->Records();
      ASSERT_EQ(records.size(), 1u);
      if (rules == RuleSet::Classic) {
        EXPECT_EQ(records[0].name, "AAAAAAAQ.JPG");
        EXPECT_EQ(records[0].verdict, Verdict::Damaged);
        EXPECT_EQ(bench.output.Read("AAAAAAAQ.JPG"), c.bytes);
        continue;
      }
      EXPECT_EQ(bench.output.Files(), std::vector<std::string>{"damaged"});
      EXPECT_EQ(records[0].name, "damaged/AAAAAAAQ.JPG");
      EXPECT_EQ(records[0].verdict, Verdict::Partial);
      const std::vector<uint8_t> part = bench.output.Read("damaged/AAAAAAAQ.JPG");
      EXPECT_EQ(records[0].size, static_cast<int64_t>(part.size()));
      ASSERT_FALSE(part.empty());
      EXPECT_EQ(part.size() % kCluster, 0u);
      EXPECT_TRUE(std::equal(part.begin(), part.end(), c.bytes.begin()));
      if (c.breakAt >= 0) {
        EXPECT_EQ(static_cast<int64_t>(part.size()), c.breakAt);
      }
    }
}

TEST(CarveJpeg, UndecodablePictureKeepsItsSectorsButIsNotWritten) {
  // A sound marker walk (SOI, a segment, SOS) over data no decoder accepts.
  std::vector<uint8_t> fake = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04,
                               0x00, 0x00, 0xFF, 0xDA, 0x00, 0x02};
  fake.resize(700, 0x12);
  fake.insert(fake.end(), {0xFF, 0xD9});
  CarverBench bench(ImageWith(4, {{0, fake}}));
  EXPECT_EQ(CarveJpeg(bench.context, 0).length, 0);
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_TRUE(bench.bitmap.IsSectorMarked(0));
  EXPECT_TRUE(bench.bitmap.IsSectorMarked(1));
}

// A photo larger than a thumbnail whose decode fails: its structure keeps
// the sectors, the answer says why nothing was written.
TEST(CarveJpeg, PhotoThatDoesNotDecodeIsRefusedAsUndecodable) {
  auto broken = MakeJpeg(320, 240);
  // A second frame header after the scan: the decoder stops on it, fatally.
  broken.insert(broken.end() - 2,
                {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00});
  CarverBench bench(ImageWith(SectorsFor(broken.size()) + 2, {{0, broken}}));
  const CarveResult result = CarveJpeg(bench.context, 0);
  EXPECT_EQ(result.refusal, Refusal::ValidationFailed);
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(0, SectorsFor(broken.size())));
}

TEST(CarveJpeg, TypeChoiceAndDateFilterDecideTheWrite) {
  const auto photo = MakeJpeg(640, 480, "2010:05:31 23:59:59");
  {
    CarverBench bench(ImageWith(SectorsFor(photo.size()) + 1, {{0, photo}}));
    bench.settings.typeMask = kTypeRaw;  // JPG unticked: carved and claimed, not written
    EXPECT_GT(CarveJpeg(bench.context, 0).length, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_EQ(bench.context.savedFiles, 0);
    EXPECT_TRUE(bench.bitmap.IsSectorMarked(0));
  }
  {
    CarverBench bench(ImageWith(SectorsFor(photo.size()) + 1, {{0, photo}}));
    bench.settings.dateFrom = EncodeDate(2010, 5, 1);
    bench.settings.dateTo = EncodeDate(2010, 5, 30);
    EXPECT_GT(CarveJpeg(bench.context, 0).length, 0);
    EXPECT_TRUE(bench.output.Files().empty());
    bench.bitmap = SectorBitmap(bench.bitmap.LastSector());
    bench.settings.dateTo = EncodeDate(2010, 5, 31);
    EXPECT_GT(CarveJpeg(bench.context, 0).length, 0);
    ASSERT_EQ(bench.output.Files().size(), 1u);
    struct stat st {};
    ASSERT_EQ(stat((bench.output.Path() + "AAAAAAAA.JPG").c_str(), &st), 0);
    struct tm local {};
    localtime_r(&st.st_mtime, &local);
    EXPECT_EQ(local.tm_hour, 23);
    EXPECT_EQ(local.tm_sec, 58);  // two-second steps
  }
}

// The shooting time lies in the picture's first bytes, kept aside as the
// walk passes them: a photo of several MiB is judged by it all the same.
TEST(CarveJpeg, LongPhotoIsJudgedByTheShootingTimeItBeginsWith) {
  const auto photo = MakeJpeg(320, 240, "2010:05:31 23:59:59");
  // After the JFIF and Exif segments, 3 MiB of application segments.
  size_t at = 2;
  for (const uint8_t marker : {0xE0, 0xE1}) {
    ASSERT_EQ(photo[at + 1], marker);
    at += 2 + (size_t{photo[at + 2]} << 8 | photo[at + 3]);
  }
  std::vector<uint8_t> segment = {0xFF, 0xEF, 0xFF, 0xFF};
  segment.resize(2 + 0xFFFF, 0x42);
  std::vector<uint8_t> longPhoto(photo.begin(), photo.begin() + at);
  while (longPhoto.size() < 3u * 1048576)
    longPhoto.insert(longPhoto.end(), segment.begin(), segment.end());
  longPhoto.insert(longPhoto.end(), photo.begin() + at, photo.end());
  const auto image = ImageWith(SectorsFor(longPhoto.size()) + 1, {{0, longPhoto}});
  for (const int lastDay : {30, 31}) {
    SCOPED_TRACE(lastDay);
    CarverBench bench(image);
    bench.settings.dateFrom = EncodeDate(2010, 5, 1);
    bench.settings.dateTo = EncodeDate(2010, 5, lastDay);
    EXPECT_EQ(CarveJpeg(bench.context, 0).length, int64_t(longPhoto.size()));
    if (lastDay == 30) {
      EXPECT_TRUE(bench.output.Files().empty());
    } else {
      EXPECT_EQ(bench.output.Read("AAAAAAAA.JPG"), longPhoto);
    }
  }
}

TEST(JpegThumbnails, KnownSizesAndTheTwoSettings) {
  ScanSettings settings;
  EXPECT_TRUE(IsThumbnailSize(settings, 160, 120));
  EXPECT_FALSE(IsThumbnailSize(settings, 640, 480));
  settings.thumbSize = 100000;
  EXPECT_TRUE(IsThumbnailSize(settings, 300, 300));
  settings.thumbSize = -1;
  settings.thumbSpacing = 307200;
  EXPECT_TRUE(IsThumbnailSize(settings, 640, 480));
}

TEST(DecodeJpeg, GarbageNeverDecodes) {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> garbage = {0xFF, 0xD8, 0xFF, 0xD9};
  EXPECT_NE(DecodeJpeg(garbage, w, h), JpegDecodeResult::Decoded);
  // A frame header that claims 65535 x 65535 pixels in a progressive scan.
  std::vector<uint8_t> huge = {0xFF, 0xD8, 0xFF, 0xC2, 0x00, 0x11, 0x08, 0xFF,
                               0xFF, 0xFF, 0xFF, 0x03, 0x01, 0x22, 0x00, 0x02,
                               0x11, 0x00, 0x03, 0x11, 0x00, 0xFF, 0xD9};
  EXPECT_NE(DecodeJpeg(huge, w, h), JpegDecodeResult::Decoded);
}

TEST(DecodeJpeg, AnEighthOfTheSizeJudgesAsTheFullDecodeDoes) {
  const std::vector<uint8_t> pictures[] = {
      MakeJpegOf(203, 97, 3, false), MakeJpegOf(203, 97, 3, true), MakeJpegOf(203, 97, 1, false),
      MakeJpegOf(203, 97, 4, false), MakeJpegOf(203, 97, 4, true)};
  for (const auto& picture : pictures) {
    int32_t w = 0, h = 0;
    // CMYK pictures are sound pictures too.
    ASSERT_EQ(DecodeJpeg(picture, w, h), JpegDecodeResult::Decoded);
    EXPECT_EQ(w, 203);
    EXPECT_EQ(h, 97);
    std::vector<std::vector<uint8_t>> variants{picture};
    variants.emplace_back(picture.begin(),
                          picture.begin() + static_cast<ptrdiff_t>(picture.size() / 2));
    for (size_t at = 2; at < picture.size(); at += 61) {
      variants.push_back(picture);
      variants.back()[at] ^= 0x10;
    }
    for (const auto& variant : variants) {
      int32_t fw = 0, fh = 0, ew = 0, eh = 0;
      const JpegDecodeResult full = DecodeJpeg(variant, fw, fh, JpegDecodeScale::Full);
      const JpegDecodeResult eighth = DecodeJpeg(variant, ew, eh, JpegDecodeScale::Eighth);
      ASSERT_EQ(full, eighth);
      if (full == JpegDecodeResult::Decoded) {
        EXPECT_EQ(std::make_pair(fw, fh), std::make_pair(ew, eh));
      }
    }
  }
}

// A progressive picture keeps all its coefficients in memory; near the limit
// the verdict must not depend on the scale the decoder works at (buffers of
// the full size once tipped pictures just below the limit over it).
TEST(DecodeJpeg, ProgressivePicturesAtTheMemoryLimitGetOneVerdictAtEveryScale) {
  const std::vector<uint8_t> progressive = MakeJpegOf(203, 97, 3, true);  // 4:2:0
  auto withSize = [&](int width, int height) {
    std::vector<uint8_t> patched = progressive;
    for (size_t i = 0; i + 9 < patched.size(); ++i)
      if (patched[i] == 0xFF && patched[i + 1] == 0xC2) {
        patched[i + 5] = uint8_t(height >> 8);
        patched[i + 6] = uint8_t(height);
        patched[i + 7] = uint8_t(width >> 8);
        patched[i + 8] = uint8_t(width);
        return patched;
      }
    ADD_FAILURE() << "no progressive frame header";
    return patched;
  };
  // 65000 x 2700 needs 527,344,896 bytes of coefficients, 65000 x 2800
  // 546,067,200. The small picture's data ends long before the stretched
  // frame's last row: the one decoded is damaged.
  const struct {
    int height;
    JpegDecodeResult verdict;
  } cases[] = {{2700, JpegDecodeResult::Damaged}, {2800, JpegDecodeResult::TooLarge}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> picture = withSize(65000, c.height);
    for (const JpegDecodeScale scale : {JpegDecodeScale::Full, JpegDecodeScale::Eighth}) {
      int32_t w = 0, h = 0;
      EXPECT_EQ(DecodeJpeg(picture, w, h, scale), c.verdict) << c.height;
    }
  }
}

}  // namespace
}  // namespace snapsalvage
