// GIF under the extended rules: the block walk, the decode in a process of
// its own, and what a crash, a hang or a failed read there does to the
// rescue; and a video fed to that process slice by slice.
#include "carvers/images/gif.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "operations/rescue_report.h"
#include "scan/file_bytes.h"
#include "scan/validator_process.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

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

// A request for a kind no decoder answers to, as the validator sees one.
ValidatorAnswer AskUnknownKind(const std::vector<uint8_t>& file) {
  MemoryFileBytes bytes(file);
  return AskValidator("no such kind", bytes);
}

// A validator that crashes or hangs ends only itself: the file is not
// written, its sectors stay claimed, and the refusal says why.
TEST(ValidateInProcess, CrashesAndHangsRejectOneFileOnly) {
  const std::vector<uint8_t>& gif = Animation();
  if (gif.empty()) GTEST_SKIP() << "ImageMagick convert is missing";
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, gif), ValidatorAnswer::Decoded);
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, std::vector<uint8_t>(300, 0x47)),
            ValidatorAnswer::Refused);
  EXPECT_EQ(AskUnknownKind(gif), ValidatorAnswer::Failed);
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
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, gif), ValidatorAnswer::Failed);
  {
    GifBench bench(ImageWith(SectorsFor(gif.size()) + 3, {{1, gif}}, 0x3B));
    bench.settings.rules = RuleSet::Extended;
    EXPECT_EQ(CarveGif(bench.context, 512).refusal, Refusal::DecoderFailed);
    EXPECT_TRUE(bench.output.Files().empty());
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(1, SectorsFor(gif.size())));
  }
  setenv("SNAPSALVAGE_VALIDATOR", hangs.c_str(), 1);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, gif, 1), ValidatorAnswer::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  setenv("SNAPSALVAGE_VALIDATOR", (folder.Path() + "missing").c_str(), 1);
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, gif), ValidatorAnswer::Unavailable);
  UseBuiltValidator();
  // The validator serves file after file; one that failed is replaced, and
  // a refusal or an unknown kind leaves it serving the next file.
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, gif), ValidatorAnswer::Decoded);
  EXPECT_EQ(AskUnknownKind(gif), ValidatorAnswer::Failed);
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, std::vector<uint8_t>(300, 0x47)),
            ValidatorAnswer::Refused);
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, {}), ValidatorAnswer::Refused);
  EXPECT_EQ(ValidateInProcess(DecoderKind::Gif, gif), ValidatorAnswer::Decoded);
}

// A file read as it is sent, as from a source whose sector at `failsAt` no
// longer reads; `says` false for a source that cuts it short unannounced.
class FailingBytes final : public FileBytes {
 public:
  FailingBytes(std::span<const uint8_t> bytes, int64_t failsAt, bool says)
      : bytes_(bytes), failsAt_(failsAt), says_(says) {}
  int64_t Size() const override { return bytes_.Size(); }
  int64_t ReadAt(int64_t at, uint8_t* out, int64_t count) override {
    if (at + count > failsAt_) {
      count = std::max<int64_t>(failsAt_ - at, 0);
      failed_ = says_;
    }
    return bytes_.ReadAt(at, out, count);
  }
  bool Failed() const override { return failed_; }

 private:
  MemoryFileBytes bytes_;
  int64_t failsAt_;
  bool says_;
  bool failed_ = false;
};

// A video of about 1.2 MiB, more than one slice, with its index last.
const std::vector<uint8_t>& IndexLastMp4() {
  return FfmpegFile(
      "-f lavfi -i testsrc=duration=4:size=320x240:rate=25 -f lavfi -i sine=duration=4 "
      "-c:v mjpeg -q:v 1 -c:a aac",
      ".mp4");
}

// Part of a file proves nothing: a read that fails, in the first slice sent
// or a later one, gives no verdict and at once, and the process left
// waiting for the rest is replaced for the next file.
TEST(ValidateInProcess, AFileThatFailsToReadGetsNoVerdict) {
  const std::vector<uint8_t>& gif = Animation();
  const std::vector<uint8_t>& mp4 = IndexLastMp4();
  if (gif.empty() || mp4.empty()) GTEST_SKIP() << "ImageMagick convert or ffmpeg is missing";
  const auto half = [](const std::vector<uint8_t>& file) { return int64_t(file.size() / 2); };
  struct Case {
    const char* what;
    DecoderKind kind;
    const std::vector<uint8_t>& file;
    int64_t failsAt;
    bool says;
  };
  for (const Case& c : {
           Case{"a picture, at its first byte", DecoderKind::Gif, gif, 0, true},
           Case{"a picture, halfway", DecoderKind::Gif, gif, half(gif), true},
           Case{"a picture cut short unannounced", DecoderKind::Gif, gif, half(gif), false},
           Case{"a video, in its second slice", DecoderKind::Media, mp4, half(mp4) + (1 << 20) / 2,
                true},
           Case{"a video, at its last byte", DecoderKind::Media, mp4, int64_t(mp4.size()) - 1,
                true},
       }) {
    SCOPED_TRACE(c.what);
    FailingBytes file(c.file, c.failsAt, c.says);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(ValidateInProcess(c.kind, file), ValidatorAnswer::Failed);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(ValidateInProcess(c.kind, c.file), ValidatorAnswer::Decoded);
  }
}

// A video reaches the validator a slice at a time and waits there in a
// file, not in memory, or in memory where that file fills up: either way a
// video whose index comes last is read from its index back to its media
// data, and one cut short is still refused.
TEST(ValidateInProcess, AVideoSentInSlicesKeepsItsVerdict) {
  const std::vector<uint8_t>& mp4 = IndexLastMp4();
  if (mp4.empty()) GTEST_SKIP() << "ffmpeg is missing";
  ASSERT_GT(mp4.size(), size_t{1} << 20);
  const auto box = [&](const char* type) {
    return std::search(mp4.begin(), mp4.end(), type, type + 4) - mp4.begin();
  };
  const int64_t index = box("moov");
  ASSERT_LT(box("mdat"), index);
  const std::span<const uint8_t> whole(mp4);
  const auto answers = [&] {
    MemoryFileBytes file(whole), cutInMedia(whole.first(mp4.size() / 2)),
        cutInIndex(whole.first((index + mp4.size()) / 2));
    return std::vector<ValidatorAnswer>{ValidateInProcess(DecoderKind::Media, file),
                                        ValidateInProcess(DecoderKind::Media, cutInMedia),
                                        ValidateInProcess(DecoderKind::Media, cutInIndex)};
  };
  const std::vector<ValidatorAnswer> expected = {ValidatorAnswer::Decoded, ValidatorAnswer::Refused,
                                                 ValidatorAnswer::Refused};
  EXPECT_EQ(answers(), expected);
  // A validator started under a limit on the files it writes: its spool
  // fills after 64 KiB, and the rest of each video goes on in memory. The
  // path, the same program's under another name, starts a fresh process.
  setenv("SNAPSALVAGE_VALIDATOR", (std::string("/.") + SNAPSALVAGE_VALIDATOR_PATH).c_str(), 1);
  rlimit before{};
  getrlimit(RLIMIT_FSIZE, &before);
  rlimit small = before;
  small.rlim_cur = 64 << 10;
  setrlimit(RLIMIT_FSIZE, &small);
  MemoryFileBytes first(whole.first(10));
  const ValidatorAnswer started = ValidateInProcess(DecoderKind::Media, first);
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(started, ValidatorAnswer::Refused);
  EXPECT_EQ(answers(), expected);
  UseBuiltValidator();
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
