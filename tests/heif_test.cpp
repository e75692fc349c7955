// HEIF pictures under the extended rules: the top-level walk, the item
// locations that prove the walk complete, the EXIF item's shooting time, the
// decode in the validator process, and the classic rules' older answer.
#include "carvers/images/heif.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "carvers/containers/iso_boxes.h"
#include "source/byte_order.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

struct HeifBench : ChosenTypesBench<kTypeHeic> {
  explicit HeifBench(std::vector<uint8_t> image) : ChosenTypesBench(std::move(image)) {
    settings.rules = RuleSet::Extended;
  }
};

// A dated photo as a HEIC with a thumbnail (heif-enc keeps its EXIF), and as
// an AVIF still picture (ffmpeg's AV1 encoder; heif-enc's aborts here).
const std::vector<uint8_t>& Heic() {
  return MadeByScript(
      "convert -seed 5 -size 160x120 plasma:fractal p.jpg && "
      "exiftool -q -overwrite_original -DateTimeOriginal='2020:02:03 04:05:06' p.jpg && "
      "heif-enc -q 50 -t 32 -o out.heic p.jpg >/dev/null && mv out.heic out");
}
const std::vector<uint8_t>& Avif() {
  return FfmpegFile(
      "-f lavfi -i testsrc=size=96x64:rate=1 -frames:v 1 -c:v libaom-av1 "
      "-still-picture 1 -cpu-used 8",
      ".avif");
}

std::vector<uint8_t> Sample() {
  return ReadWholeFile("/work/shared/samples/exiftool-QuickTime.heic");
}

TEST(CarveHeif, RescuesHeicAndAvifDecodedAndDated) {
  const struct {
    const char* name;
    const std::vector<uint8_t>& file;
    const char* extension;
    const char* time;
  } cases[] = {
      {"heic with thumbnail", Heic(), ".HEIC", "2020-02-03 04:05:06"},
      {"avif", Avif(), ".AVIF", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) GTEST_SKIP() << "heif-enc or ffmpeg cannot write " << c.name << " here";
    ASSERT_EQ(ClassifySector(ImageWith(1, {{0, c.file}}).data()), IsoOther);
    ASSERT_EQ(ClassifySector(ImageWith(1, {{0, c.file}}).data(), RuleSet::Extended), Heif);
    HeifBench bench(ImageWith(SectorsFor(c.file.size()) + 4, {{2, c.file}}, 0x5A));
    const CarveResult result = CarveHeif(bench.context, 2 * 512);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(2, c.extension)), c.file);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.file.size())));
    if (c.time) {
      EXPECT_EQ(LocalFileTime(bench.output.Path() + OutputName(2, c.extension)), c.time);
    }
  }
}

TEST(CarveHeif, DateFilterAndTypeChoiceKeepTheSectorsWithoutWriting) {
  const std::vector<uint8_t>& heic = Heic();
  if (heic.empty()) GTEST_SKIP() << "heif-enc cannot write HEIC here";
  double time = 0;
  ASSERT_TRUE(ReadHeifShootingTime(heic, time));
  for (const bool chosen : {false, true}) {
    HeifBench bench(ImageWith(SectorsFor(heic.size()) + 2, {{1, heic}}, 0x5A));
    if (chosen) {
      bench.settings.dateFrom = time + 1;  // taken the second before
    } else {
      bench.settings.typeMask = kTypeJpeg;
    }
    const CarveResult result = CarveHeif(bench.context, 512);
    EXPECT_EQ(result.length, int64_t(heic.size()));
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(heic.size())));
    EXPECT_TRUE(bench.output.Files().empty());
  }
}

// The walk ends where the boxes stop being the picture's; what the items
// place beyond that end, or a decoder that refuses, decides the rest.
TEST(CarveHeif, CutShortDamagedOrStripped) {
  const std::vector<uint8_t>& heic = Heic();
  if (heic.empty()) GTEST_SKIP() << "heif-enc cannot write HEIC here";
  {
    // The range ends inside the media data: the item data lies beyond.
    HeifBench bench(ImageWith(SectorsFor(heic.size()) + 2, {{1, heic}}, 0x5A));
    bench.context.rangeLastSector = SectorsFor(heic.size()) - 1;
    EXPECT_EQ(CarveHeif(bench.context, 512).refusal, Refusal::Truncated);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  {
    // Every coded picture garbled, thumbnail and main picture alike: the
    // structure holds, the decoder refuses.
    std::vector<uint8_t> damaged = heic;
    const std::string text(damaged.begin(), damaged.end());
    const size_t mdat = text.rfind("mdat");
    ASSERT_NE(mdat, std::string::npos);
    for (size_t i = mdat + 4; i < damaged.size(); ++i) damaged[i] ^= 0x5A;
    HeifBench bench(ImageWith(SectorsFor(damaged.size()) + 2, {{1, damaged}}, 0x00));
    const CarveResult result = CarveHeif(bench.context, 512);
    EXPECT_EQ(result.length, int64_t(damaged.size()));
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".HEIC")), damaged);
  }
  // A real phone's file whose picture data its publisher stripped: complete
  // boxes, nothing to decode.
  const std::vector<uint8_t> sample = Sample();
  if (sample.empty()) GTEST_SKIP() << "samples missing";
  HeifBench bench(ImageWith(SectorsFor(sample.size()) + 2, {{1, sample}}, 0x00));
  const CarveResult result = CarveHeif(bench.context, 512);
  EXPECT_EQ(result.length, int64_t(sample.size()));
  EXPECT_EQ(result.verdict, Verdict::Structure);
  EXPECT_EQ(bench.output.Read(OutputName(1, ".HEIC")), sample);
}

// Where the data of item `item` lies in the file, by its meta box's item
// locations (a single extent in the file, as heif-enc writes them).
std::pair<size_t, size_t> ItemData(const std::vector<uint8_t>& file, uint32_t item) {
  const std::span<const uint8_t> bytes(file);
  const auto ftyp = ReadIsoBox(bytes, 0, bytes.size());
  const auto meta = FindIsoBox(bytes, ftyp->end, bytes.size(), FourCc("meta"));
  const auto iloc = FindIsoBox(bytes, meta->payload + 4, meta->end, FourCc("iloc"));
  const uint8_t* p = &file[iloc->payload];
  const int version = p[0], offsetSize = p[4] >> 4, lengthSize = p[4] & 15, baseSize = p[5] >> 4;
  const int indexSize = version >= 1 ? p[5] & 15 : 0;
  auto read = [&](int size) {
    uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = value << 8 | *p++;
    return value;
  };
  p += 6;
  const uint64_t count = read(version < 2 ? 2 : 4);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t id = read(version < 2 ? 2 : 4);
    const uint64_t method = version >= 1 ? read(2) & 15 : 0;
    read(2);  // data reference
    const uint64_t base = read(baseSize), extents = read(2);
    for (uint64_t e = 0; e < extents; ++e) {
      read(indexSize);
      const uint64_t offset = base + read(offsetSize), length = read(lengthSize);
      if (id == item && method == 0 && extents == 1) return {size_t(offset), size_t(length)};
    }
  }
  return {0, 0};
}

// The decoder judges the primary picture itself: its thumbnail decoding
// proves nothing of it, and a damaged thumbnail takes nothing from it.
TEST(CarveHeif, ThePrimaryPictureDecidesTheVerdict) {
  const std::vector<uint8_t>& heic = Heic();
  if (heic.empty()) GTEST_SKIP() << "heif-enc cannot write HEIC here";
  const std::span<const uint8_t> bytes(heic);
  const auto meta =
      FindIsoBox(bytes, ReadIsoBox(bytes, 0, bytes.size())->end, bytes.size(), FourCc("meta"));
  const auto pitm = FindIsoBox(bytes, meta->payload + 4, meta->end, FourCc("pitm"));
  ASSERT_TRUE(pitm);
  const uint32_t primaryItem = Be16(&heic[pitm->payload + 4]);
  const auto primary = ItemData(heic, primaryItem);
  ASSERT_GT(primary.second, 1000u);
  // heif-enc's thumbnail: the other coded picture, the last item it writes.
  std::pair<size_t, size_t> thumbnail{0, 0};
  for (uint32_t item = 1; item < 8; ++item)
    if (item != primaryItem && ItemData(heic, item).second > thumbnail.second)
      thumbnail = ItemData(heic, item);
  ASSERT_GT(thumbnail.second, 100u);
  ASSERT_TRUE(thumbnail.first >= primary.first + primary.second ||
              primary.first >= thumbnail.first + thumbnail.second);
  const struct {
    const char* name;
    std::pair<size_t, size_t> damaged;
    Verdict verdict;
  } cases[] = {
      {"primary picture garbled in its middle", primary, Verdict::Structure},
      {"thumbnail garbled", thumbnail, Verdict::Decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = heic;
    const size_t middle = c.damaged.first + c.damaged.second / 2;
    for (size_t i = middle - 16; i < middle + 16; ++i) file[i] ^= 0x5A;
    HeifBench bench(ImageWith(SectorsFor(file.size()) + 2, {{1, file}}, 0x00));
    const CarveResult result = CarveHeif(bench.context, 512);
    EXPECT_EQ(result.length, int64_t(file.size()));
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".HEIC")), file);
  }
}

TEST(CarveHeif, NoMetaBoxIsNoPicture) {
  // An "ftyp" of a HEIF brand followed straight by media data.
  std::vector<uint8_t> file = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0,
                               0, 0, 0, 16, 'm', 'd', 'a', 't', 1,   2,   3,   4,   5, 6, 7, 8};
  HeifBench bench(ImageWith(4, {{1, file}}, 0xA5));
  EXPECT_EQ(CarveHeif(bench.context, 512).refusal, Refusal::StructureBroken);
  EXPECT_TRUE(MarkedSectors(bench).empty());
}

}  // namespace
}  // namespace snapsalvage
