// GIF under the extended rules: the block walk, the decode in a process of
// its own, and what a crash or a hang there does to the rescue.
#include "carvers/images/gif.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "operations/rescue_report.h"
#include "scan/validator_process.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

const bool kValidatorHere = (UseBuiltValidator(), true);

const std::vector<uint8_t>& Animation() {
  return MadeByScript("convert -delay 10 -size 40x30 xc:red plasma: xc:blue -loop 0 gif:out");
}

const std::vector<uint8_t>& Still87a() {
  return MadeByScript(
      "convert -size 33x21 plasma: -define gif:version=87a gif:out 2>/dev/null || "
      "convert -size 33x21 plasma: gif:out && printf '87a' | "
      "dd of=out bs=1 seek=3 conv=notrunc status=none");
}

struct GifBench : ChosenTypesBench<kTypeGif> {
  using ChosenTypesBench::ChosenTypesBench;
};

TEST(CarveGif, RescuesAnimationsAndStillsWithTheirVerdict) {
  for (const std::vector<uint8_t>* gif : {&Animation(), &Still87a()}) {
    if (gif->empty()) GTEST_SKIP() << "ImageMagick convert is missing";
    GifBench bench(ImageWith(SectorsFor(gif->size()) + 3, {{1, *gif}}, 0x3B));
    bench.settings.rules = RuleSet::Extended;
    const CarveResult result = CarveGif(bench.context, 512);
    EXPECT_EQ(result.length, int64_t(gif->size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".GIF")), *gif);
    EXPECT_EQ(bench.context.output->Records().front().verdict, Verdict::Decoded);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(gif->size())));
  }
}

TEST(CarveGif, BrokenBlocksAndDataThatDoesNotDecode) {
  const std::vector<uint8_t>& gif = Animation();
  if (gif.empty()) GTEST_SKIP() << "ImageMagick convert is missing";
  {
    // No trailer where the blocks end: a block of no kind.
    auto broken = gif;
    broken.back() = 0x99;
    GifBench bench(ImageWith(SectorsFor(broken.size()) + 3, {{1, broken}}, 0x00));
    bench.settings.rules = RuleSet::Extended;
    EXPECT_EQ(CarveGif(bench.context, 512).refusal, Refusal::StructureBroken);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  {
    // The walk stands, the picture data does not: kept for its structure.
    // The first image's minimum code size sits right after the first image
    // descriptor and its colour table; an impossible one stops the decoder.
    auto bad = gif;
    for (size_t i = 13 + 3 * (size_t{2} << (gif[10] & 7)); i + 10 < bad.size(); ++i) {
      if (bad[i] == 0x2C) {
        const uint8_t packed = bad[i + 9];
        const size_t codeSize = i + 10 + ((packed & 0x80) ? 3 * (size_t{2} << (packed & 7)) : 0);
        bad[codeSize] = 0x0F;
        break;
      }
    }
    GifBench bench(ImageWith(SectorsFor(bad.size()) + 3, {{1, bad}}, 0x00));
    bench.settings.rules = RuleSet::Extended;
    const CarveResult result = CarveGif(bench.context, 512);
    EXPECT_TRUE(result.Kept());
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".GIF")), bad);
  }
}

// A validator that crashes or hangs ends only itself: the file is not
// written, its sectors stay claimed, and the refusal says why.
TEST(ValidateInProcess, CrashesAndHangsRejectOneFileOnly) {
  const std::vector<uint8_t>& gif = Animation();
  if (gif.empty()) GTEST_SKIP() << "ImageMagick convert is missing";
  EXPECT_EQ(ValidateInProcess("gif", gif), ValidatorAnswer::Decoded);
  EXPECT_EQ(ValidateInProcess("gif", std::vector<uint8_t>(300, 0x47)), ValidatorAnswer::Refused);
  EXPECT_EQ(ValidateInProcess("no such kind", gif), ValidatorAnswer::Failed);
  TempFolder folder;
  const auto script = [&](const std::string& name, const std::string& body) {
    const std::string path = folder.Path() + name;
    WriteWholeFile(path, std::vector<uint8_t>(body.begin(), body.end()));
    chmod(path.c_str(), 0755);
    return path;
  };
  const std::string crashes = script("crashes", "#!/bin/sh\nkill -SEGV $$\n");
  const std::string hangs = script("hangs", "#!/bin/sh\nexec sleep 30\n");
  setenv("SNAPSALVAGE_VALIDATOR", crashes.c_str(), 1);
  EXPECT_EQ(ValidateInProcess("gif", gif), ValidatorAnswer::Failed);
  {
    GifBench bench(ImageWith(SectorsFor(gif.size()) + 3, {{1, gif}}, 0x3B));
    bench.settings.rules = RuleSet::Extended;
    EXPECT_EQ(CarveGif(bench.context, 512).refusal, Refusal::DecoderFailed);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(gif.size())));
  }
  setenv("SNAPSALVAGE_VALIDATOR", hangs.c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ValidateInProcess("gif", gif, 1), ValidatorAnswer::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  setenv("SNAPSALVAGE_VALIDATOR", (folder.Path() + "missing").c_str(), 1);
  EXPECT_EQ(ValidateInProcess("gif", gif), ValidatorAnswer::Unavailable);
  UseBuiltValidator();
  // The validator serves file after file; one that failed is replaced, and
  // a refusal or an unknown kind leaves it serving the next file.
  EXPECT_EQ(ValidateInProcess("gif", gif), ValidatorAnswer::Decoded);
  EXPECT_EQ(ValidateInProcess("no such kind", gif), ValidatorAnswer::Failed);
  EXPECT_EQ(ValidateInProcess("gif", std::vector<uint8_t>(300, 0x47)), ValidatorAnswer::Refused);
  EXPECT_EQ(ValidateInProcess("gif", {}), ValidatorAnswer::Refused);
  EXPECT_EQ(ValidateInProcess("gif", gif), ValidatorAnswer::Decoded);
}

// Through a whole rescue: the classic rules leave a GIF alone, the extended
// ones rescue it when GIF is chosen and report its verdict.
TEST(CarveGif, OnlyTheExtendedRulesRescueIt) {
  const std::vector<uint8_t>& gif = Animation();
  if (gif.empty()) GTEST_SKIP() << "ImageMagick convert is missing";
  const auto image = ImageWith(80, {{8, gif}});
  {
    ScanBench bench(image);
    bench.request.typeMask = kTypeJpeg | kTypeGif;
    bench.Run();
    EXPECT_TRUE(bench.output.Files().empty());
  }
  ScanBench bench(image);
  bench.request.rules = RuleSet::Extended;
  bench.request.typeMask = kTypeGif;
  const ScanSummary summary = bench.Run();
  ASSERT_EQ(summary.files.size(), 1u);
  EXPECT_EQ(summary.files[0].name, OutputName(8, ".GIF"));
  EXPECT_EQ(summary.files[0].verdict, Verdict::Decoded);
  EXPECT_EQ(bench.output.Read(OutputName(8, ".GIF")), gif);
  // A validator that crashes, beside the scan as on it: the file is not
  // written and the report counts the crash.
  TempFolder folder;
  const std::string crashes = folder.Path() + "crashes";
  const std::string body = "#!/bin/sh\nkill -SEGV $$\n";
  WriteWholeFile(crashes, std::vector<uint8_t>(body.begin(), body.end()));
  chmod(crashes.c_str(), 0755);
  setenv("SNAPSALVAGE_VALIDATOR", crashes.c_str(), 1);
  ScanBench crashing(image);
  crashing.request.rules = RuleSet::Extended;
  crashing.request.typeMask = kTypeGif;
  const ScanSummary crashed = crashing.Run();
  UseBuiltValidator();
  EXPECT_TRUE(crashed.files.empty());
  EXPECT_TRUE(crashing.output.Files().empty());
  EXPECT_EQ(crashed.refusals.Count("GIF", Refusal::DecoderFailed), 1);
}

}  // namespace
}  // namespace snapsalvage
