// Canon CR3 under the extended rules: the box walk, the shooting time from
// Canon's EXIF box, the large preview written beside the raw file, and the
// verdicts a preview that decodes, or does not, gives.
#include "carvers/images/cr3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

struct Cr3Bench : ChosenTypesBench<kTypeRaw> {
  explicit Cr3Bench(std::vector<uint8_t> image) : ChosenTypesBench(std::move(image)) {
    settings.rules = RuleSet::Extended;
  }
};

// A camera's file whose picture data its publisher stripped: every box is
// there, the preview box holds a few words instead of a JPEG.
std::vector<uint8_t> Sample() {
  return ReadWholeFile("/work/shared/samples/exiftool-CanonRaw.cr3");
}
constexpr size_t kPreviewBoxAt = 11339;  // the sample's preview uuid box
constexpr size_t kMediaDataAt = 11421;   // and its "mdat"

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The sample with its preview box holding `jpeg`, laid out as the camera
// lays it: uuid, eight bytes, then "PRVW" with its size fields.
std::vector<uint8_t> WithPreview(const std::vector<uint8_t>& sample,
                                 const std::vector<uint8_t>& jpeg) {
  std::vector<uint8_t> out(sample.begin(), sample.begin() + kPreviewBoxAt);
  const uint32_t prvw = 24 + static_cast<uint32_t>(jpeg.size());
  PutBe32(out, 8 + 16 + 8 + prvw);
  out.insert(out.end(), {'u', 'u', 'i', 'd'});
  out.insert(out.end(), sample.begin() + kPreviewBoxAt + 8, sample.begin() + kPreviewBoxAt + 32);
  PutBe32(out, prvw);
  out.insert(out.end(), {'P', 'R', 'V', 'W', 0, 0, 0, 0, 0, 1, 0, 64, 0, 48, 0, 1});
  PutBe32(out, static_cast<uint32_t>(jpeg.size()));
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  out.insert(out.end(), sample.begin() + kMediaDataAt, sample.end());
  return out;
}

TEST(CarveCanonCr3, WalkedDatedAndJudgedByItsPreview) {
  const std::vector<uint8_t> sample = Sample();
  if (sample.empty()) GTEST_SKIP() << "samples missing";
  ASSERT_EQ(ClassifySector(sample.data()), IsoOther);
  ASSERT_EQ(ClassifySector(sample.data(), RuleSet::Extended), CanonCr3);
  const std::vector<uint8_t> jpeg = MakeJpeg(64, 48);
  const struct {
    const char* name;
    std::vector<uint8_t> file;
    Verdict verdict;
  } cases[] = {
      {"stripped preview", sample, Verdict::Structure},
      {"preview that decodes", WithPreview(sample, jpeg), Verdict::Decoded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Cr3Bench bench(ImageWith(SectorsFor(c.file.size()) + 4, {{2, c.file}}, 0x5A));
    const CarveResult result = CarveCanonCr3(bench.context, 2 * 512);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".CR3")), c.file);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.file.size())));
    EXPECT_EQ(LocalFileTime(bench.output.Path() + OutputName(2, ".CR3")), "2018-02-21 12:08:56");
    if (c.verdict == Verdict::Decoded) {
      EXPECT_EQ(bench.output.Read(OutputName(2, ".JPG")), jpeg);
    } else {
      EXPECT_EQ(bench.output.Files().size(), 1u);
    }
  }
}

TEST(CarveCanonCr3, NoCanonMetadataOrCutShort) {
  const std::vector<uint8_t> sample = Sample();
  if (sample.empty()) GTEST_SKIP() << "samples missing";
  {
    // The metadata uuid renamed: a "crx " header over some other movie.
    std::vector<uint8_t> other = sample;
    other[40] ^= 0xFF;
    Cr3Bench bench(ImageWith(SectorsFor(other.size()) + 2, {{1, other}}, 0x5A));
    EXPECT_EQ(CarveCanonCr3(bench.context, 512).refusal, Refusal::StructureBroken);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  // The range ends inside the raw data, whose box then cannot be read whole.
  Cr3Bench bench(ImageWith(SectorsFor(sample.size()) + 2, {{1, sample}}, 0x5A));
  bench.context.rangeLastSector = SectorsFor(sample.size()) - 1;
  EXPECT_EQ(CarveCanonCr3(bench.context, 512).refusal, Refusal::Truncated);
  EXPECT_TRUE(MarkedSectors(bench).empty());
  EXPECT_TRUE(bench.output.Files().empty());
}

}  // namespace
}  // namespace snapsalvage
