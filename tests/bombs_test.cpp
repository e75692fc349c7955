// Files that state far more than they hold: archives that inflate a
// thousandfold, pictures whose headers state gigapixels over a few bytes.
// Each must come out as its rule says without the scan spending minutes on
// it; and a check that does run past its time gives its file up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carvers/containers/gzip.h"
#include "carvers/containers/zip.h"
#include "carvers/images/jpeg.h"
#include "carvers/images/png.h"
#include "carvers/images/webp.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

// tests/make_bomb.py writes each in a second or two, whatever it states.
const std::vector<uint8_t>& Bomb(const std::string& kind) {
  return MadeByScript("python3 '" SNAPSALVAGE_SOURCE_DIR "/tests/make_bomb.py' " + kind + " out",
                      {SNAPSALVAGE_SOURCE_DIR "/tests/make_bomb.py"});
}

struct Outcome {
  Refusal refusal;
  Verdict verdict;
};

// Every bomb of the tester's report, and a small archive that packs as tight
// as one but inflates to little: the floor lets it be proved.
TEST(Bombs, EachComesOutAsItsRuleSays) {
  using Carve = CarveResult (*)(ScanContext&, int64_t);
  struct Case {
    const char* name;
    const char* kind;
    Carve carve;
    RuleSet rules;
    Outcome want;
  };
  const Case cases[] = {
      // Six entries of 1 GiB of zeros, 6 MB on the disk: the structure is
      // whole, so the archive is kept, unproven.
      {"ZIP, sizes in the headers",
       "zip-sized",
       CarveZip,
       RuleSet::Extended,
       {Refusal::None, Verdict::Structure}},
      {"ZIP written as a stream",
       "zip-described",
       CarveZip,
       RuleSet::Extended,
       {Refusal::None, Verdict::Structure}},
      // The classic rules never inflated: the same archive, as before.
      {"ZIP, classic rules",
       "zip-sized",
       CarveZip,
       RuleSet::Classic,
       {Refusal::None, Verdict::None}},
      {"ZIP of 32 MiB of zeros",
       "zip-small",
       CarveZip,
       RuleSet::Extended,
       {Refusal::None, Verdict::Decoded}},
      // Only inflating a member finds its end.
      {"gzip of 6 GiB of zeros",
       "gzip",
       CarveGzip,
       RuleSet::Extended,
       {Refusal::TooLarge, Verdict::None}},
      // Neither picture is decoded: no file holds that many pixels in so few
      // bytes. The classic rules drew the PNG's rows for half a minute.
      {"PNG of 100000 x 100000",
       "png",
       CarvePng,
       RuleSet::Extended,
       {Refusal::TooLarge, Verdict::None}},
      {"PNG of 100000 x 100000, classic rules",
       "png",
       CarvePng,
       RuleSet::Classic,
       {Refusal::TooLarge, Verdict::None}},
      {"WebP of 16383 x 16383 in 34 bytes",
       "webp",
       CarveWebp,
       RuleSet::Extended,
       {Refusal::TooLarge, Verdict::None}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = Bomb(c.kind);
    if (bytes.empty()) GTEST_SKIP() << "python3 is missing";
    CarverBench bench(ImageWith(SectorsFor(int64_t(bytes.size())) + 3, {{1, bytes}}, 0x00));
    bench.settings.rules = c.rules;
    bench.settings.typeMask = kTypePng | kTypeWebp;
    const CarveResult result = c.carve(bench.context, kS);
    EXPECT_EQ(result.refusal, c.want.refusal);
    EXPECT_EQ(result.verdict, c.want.verdict);
    EXPECT_EQ(bench.context.decoderFailures, 0);
    if (c.want.refusal == Refusal::None) {
      EXPECT_EQ(result.length, int64_t(bytes.size()));
      ASSERT_EQ(bench.output.Files().size(), 1u);
      EXPECT_EQ(bench.output.Read(bench.output.Files().front()), bytes);
    } else {
      EXPECT_TRUE(bench.output.Files().empty());
    }
  }
}

// With no time left, a check stops at once: an archive whose structure
// stands without it is kept for that; one that needs the check to find its
// ends, and a picture, are given up, the archives as a decoder that hung.
// (A JPEG's scans, thousands of them in a few KiB, are what it stops there.)
TEST(Bombs, ACheckPastItsTimeGivesTheFileUp) {
  using Carve = CarveResult (*)(ScanContext&, int64_t);
  struct Case {
    const char* name;
    const char* script;
    Carve carve;
    Outcome want;
    int decoderFailures;
  };
  const Case cases[] = {
      {"ZIP, sizes in the headers",
       "seq 1 20000 > a.txt && head -c 3000 /dev/urandom > b.bin && zip -q out.zip a.txt b.bin "
       "&& mv out.zip out",
       CarveZip,
       {Refusal::None, Verdict::Structure},
       0},
      {"ZIP written as a stream",
       "seq 1 20000 | zip -q - - | cat > out",
       CarveZip,
       {Refusal::DecoderFailed, Verdict::None},
       1},
      {"gzip", "seq 1 20000 | gzip > out", CarveGzip, {Refusal::DecoderFailed, Verdict::None}, 1},
      {"progressive JPEG",
       "convert -size 300x200 plasma: -interlace JPEG jpg:out",
       CarveJpeg,
       {Refusal::ValidationFailed, Verdict::None},
       0},
      {"PNG",
       "convert -size 300x200 plasma: png:out",
       CarvePng,
       {Refusal::ValidationFailed, Verdict::None},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t>& bytes = MadeByScript(c.script);
    if (bytes.empty()) GTEST_SKIP() << "zip, gzip or ImageMagick is missing";
    CarverBench bench(ImageWith(SectorsFor(int64_t(bytes.size())) + 3, {{1, bytes}}, 0x00));
    bench.settings.rules = RuleSet::Extended;
    bench.settings.typeMask = kTypePng | kTypeJpeg;
    bench.context.checkSeconds = -1;  // spent before it begins
    const CarveResult result = c.carve(bench.context, kS);
    EXPECT_EQ(result.refusal, c.want.refusal);
    EXPECT_EQ(result.verdict, c.want.verdict);
    EXPECT_EQ(bench.context.decoderFailures, c.decoderFailures);
    EXPECT_EQ(bench.output.Files().size(), c.want.refusal == Refusal::None ? 1u : 0u);
  }
}

}  // namespace
}  // namespace snapsalvage
