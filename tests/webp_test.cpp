// WebP under the extended rules: the length the RIFF header states, the
// decode in the validator process, and the classic rules' silence.
#include "carvers/images/webp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

const bool kValidatorHere = (UseBuiltValidator(), true);

struct WebpBench : ChosenTypesBench<kTypeWebp> {
  explicit WebpBench(std::vector<uint8_t> image) : ChosenTypesBench(std::move(image)) {
    settings.rules = RuleSet::Extended;
  }
};

const std::vector<uint8_t>& Made(const std::string& options) {
  return MadeByScript("convert " + options + " webp:out");
}

// ImageMagick writes an animation's later frames as files of their own after
// the first; gif2webp writes one animated file.
const std::vector<uint8_t>& Animation() {
  return MadeByScript(
      "convert -delay 10 -size 32x32 xc:red plasma: xc:blue -loop 0 gif:a.gif && "
      "gif2webp -quiet a.gif -o out");
}

TEST(CarveWebp, RescuesLossyLosslessAndAnimatedPictures) {
  const struct {
    const char* name;
    const std::vector<uint8_t>& webp;
  } cases[] = {
      {"lossy", Made("-size 64x48 plasma: -quality 80")},
      {"lossless", Made("-size 64x48 plasma: -define webp:lossless=true")},
      {"animated", Animation()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& webp = c.webp;
    if (webp.empty()) GTEST_SKIP() << "ImageMagick or gif2webp cannot write WebP here";
    // One RIFF file, whose stated size is the file's.
    ASSERT_EQ(int64_t{webp[4] | webp[5] << 8 | webp[6] << 16} + 8, int64_t(webp.size()));
    ASSERT_EQ(ClassifySector(ImageWith(1, {{0, webp}}).data()), kNoType);
    ASSERT_EQ(ClassifySector(ImageWith(1, {{0, webp}}).data(), RuleSet::Extended), RiffWebp);
    WebpBench bench(ImageWith(SectorsFor(webp.size()) + 3, {{2, webp}}, 0x5A));
    const CarveResult result = CarveWebp(bench.context, 2 * 512);
    EXPECT_EQ(result.length, int64_t(webp.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(2, ".WEBP")), webp);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(webp.size())));
  }
}

TEST(CarveWebp, CutShortOrDamaged) {
  const std::vector<uint8_t>& webp = Made("-size 64x48 plasma: -quality 80");
  if (webp.empty()) GTEST_SKIP() << "ImageMagick cannot write WebP here";
  {
    // The range ends before the stated length: nothing to prove.
    WebpBench bench(ImageWith(SectorsFor(webp.size()) + 3, {{1, webp}}, 0x5A));
    bench.context.rangeLastSector = SectorsFor(webp.size()) - 1;
    EXPECT_EQ(CarveWebp(bench.context, 512).refusal, Refusal::Truncated);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  // The picture's own header garbled: the length holds, the decoder refuses.
  auto damaged = webp;
  for (size_t i = 20; i < 40 && i < damaged.size(); ++i) damaged[i] ^= 0xFF;
  WebpBench bench(ImageWith(SectorsFor(damaged.size()) + 3, {{1, damaged}}, 0x5A));
  const CarveResult result = CarveWebp(bench.context, 512);
  EXPECT_TRUE(result.Kept());
  EXPECT_EQ(result.verdict, Verdict::Structure);
  EXPECT_EQ(bench.output.Read(OutputName(1, ".WEBP")), damaged);
}

// A whole rescue: under the classic rules a WebP start is no file, as it
// always was; the extended rules rescue it when WebP is chosen.
TEST(CarveWebp, OnlyTheExtendedRulesRescueIt) {
  const std::vector<uint8_t>& webp = Made("-size 64x48 plasma: -quality 80");
  if (webp.empty()) GTEST_SKIP() << "ImageMagick cannot write WebP here";
  {
    // Not even counted among the candidates.
    ScanBench classic(ImageWith(60, {{8, webp}}));
    classic.request.typeMask = kTypeJpeg | kTypeWebp;
    EXPECT_EQ(classic.Run().candidates, 0u);
  }
  ExpectOnlyTheExtendedRulesRescue(webp, ".WEBP", Verdict::Decoded, kTypeJpeg | kTypeWebp);
}

}  // namespace
}  // namespace snapsalvage
