// Matroska and WebM under the extended rules: the Segment's elements walked
// without reading the clusters, the demux in the validator process, and the
// classic rules' silence.
#include "carvers/containers/matroska.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "carvers/format_table.h"
#include "scan/rescued_output.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

const char* const kMkvClip =
    "-f lavfi -i testsrc=duration=3:size=320x240:rate=25 -f lavfi -i sine=duration=3 ";

const Bytes& Webm() {
  return FfmpegFile(std::string(kMkvClip) + "-c:v libvpx -b:v 1M -c:a libvorbis -f webm", ".webm");
}
const Bytes& Mkv() {
  return FfmpegFile(std::string(kMkvClip) + "-c:v mpeg4 -q:v 2 -c:a flac -f matroska", ".mkv");
}
// Written to a pipe, where the muxer cannot go back: the Segment's size is
// unknown, all ones.
const Bytes& LiveMkv() {
  return MadeByScript("ffmpeg -nostdin -v error " + std::string(kMkvClip) +
                      "-c:v mpeg4 -c:a flac -f matroska - > out");
}

size_t Find(const Bytes& bytes, const Bytes& what) {
  return static_cast<size_t>(std::search(bytes.begin(), bytes.end(), what.begin(), what.end()) -
                             bytes.begin());
}

const Bytes kSegmentId = {0x18, 0x53, 0x80, 0x67};
const Bytes kClusterId = {0x1F, 0x43, 0xB6, 0x75};

TEST(CarveMatroska, RescuesFfmpegFilesByteForByte) {
  const struct {
    const char* name;
    const Bytes& file;
    const char* extension;
    uint8_t filler;
  } cases[] = {
      {"webm", Webm(), ".WEBM", 0x5A},
      {"mkv", Mkv(), ".MKV", 0x00},
      // What follows a Segment of unknown size ends it: here sectors of
      // zeros, then of letters.
      {"unknown-size Segment", LiveMkv(), ".MKV", 0x00},
      {"unknown-size Segment", LiveMkv(), ".MKV", 0x5A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) GTEST_SKIP() << "ffmpeg cannot write Matroska here";
    const Bytes image = ImageWith(SectorsFor(c.file.size()) + 6, {{2, c.file}}, c.filler);
    ASSERT_EQ(ClassifySector(image.data() + 2 * 512), kNoType);
    ASSERT_EQ(ClassifySector(image.data() + 2 * 512, RuleSet::Extended), Matroska);
    ExtendedBench bench(image);
    const CarveResult result = CarveMatroska(bench.context, 2 * 512);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(2, c.extension)), c.file);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.file.size())));
  }
  const Bytes& live = LiveMkv();
  const size_t segment = Find(live, kSegmentId);
  ASSERT_LT(segment, live.size());
  EXPECT_EQ(live[segment + 4], 0x01);  // an eight-byte size ...
  EXPECT_TRUE(std::all_of(&live[segment + 5], &live[segment + 12], [](uint8_t b) {
    return b == 0xFF;  // ... of all ones
  }));
}

// The walk reads a cluster's header and steps over its body unread: a body
// the walk did not read may come from a sector that cannot be read.
TEST(CarveMatroska, LeavesClusterBodiesUnread) {
  const Bytes& mkv = Mkv();
  if (mkv.empty()) GTEST_SKIP() << "ffmpeg cannot write Matroska here";
  const size_t cluster = Find(mkv, kClusterId);
  // A sector well inside the first cluster's body: the walk passes it, and
  // the rescue fails only when it reads the file again to write it.
  const Bytes rest(mkv.begin() + long(cluster) + 4, mkv.end());
  ASSERT_GT(Find(rest, kClusterId), 2048u);
  const int64_t inside = 4 + int64_t(cluster + 1024) / 512;
  CarverBench bench(ImageWith(SectorsFor(mkv.size()) + 8, {{4, mkv}}), {inside});
  bench.settings.rules = RuleSet::Extended;
  const CarveResult result = CarveMatroska(bench.context, 4 * 512);
  EXPECT_EQ(result.length, int64_t(mkv.size()));
  EXPECT_EQ(MarkedSectors(bench), SectorSpan(4, SectorsFor(mkv.size())));
}

// A Motion JPEG frame that begins on a sector start is rescued as a photo
// of its own, maybe before the video: the video's walk takes its sectors
// over, as the SimpleBlock before it places it there.
TEST(CarveMatroska, TakesOverFramesRescuedAsPhotos) {
  const Bytes& mkv = FfmpegFile(
      "-f lavfi -i testsrc=duration=20:size=320x240:rate=100 -c:v mjpeg -f matroska", ".mkv");
  if (mkv.empty()) GTEST_SKIP() << "ffmpeg cannot write Matroska here";
  size_t frame = 512;
  while (frame < mkv.size() && !(mkv[frame] == 0xFF && mkv[frame + 1] == 0xD8 &&
                                 mkv[frame - 4] == 0x81))  // after a track number
    frame += 512;
  if (frame >= mkv.size()) GTEST_SKIP() << "no frame of this clip begins on a sector start";
  ExtendedBench bench(ImageWith(SectorsFor(mkv.size()) + 20, {{8, mkv}}));
  const int64_t photo = 8 + int64_t(frame) / 512;
  const FileTypeCode code = ClassifySector(mkv.data() + frame, RuleSet::Extended);
  ASSERT_NE(CarverFor(code), nullptr);
  const CarveResult first = CarverFor(code)(bench.context, photo * 512);
  ASSERT_TRUE(first.Kept()) << int(first.refusal);
  const CarveResult result = CarveMatroska(bench.context, 8 * 512);
  EXPECT_EQ(result.length, int64_t(mkv.size()));
  EXPECT_EQ(bench.output.Read(OutputName(8, ".MKV")), mkv);
  EXPECT_FALSE(bench.output.Read(OutputName(photo, ".JPG")).empty());
}

TEST(CarveMatroska, CutShortOrDamaged) {
  const Bytes& webm = Webm();
  if (webm.empty()) GTEST_SKIP() << "ffmpeg cannot write WebM here";
  {
    // The range ends inside the Segment: what there is, marked cut short.
    ExtendedBench bench(ImageWith(SectorsFor(webm.size()) + 3, {{1, webm}}));
    bench.context.rangeLastSector = 40;
    const CarveResult result = CarveMatroska(bench.context, 512);
    EXPECT_EQ(result.length, 40 * 512);
    EXPECT_EQ(result.verdict, Verdict::Structure);
    EXPECT_EQ(bench.output.Read(OutputName(1, ".WEBM")),
              Bytes(webm.begin(), webm.begin() + 40 * 512));
    ASSERT_EQ(bench.context.output->Records().size(), 1u);
    EXPECT_TRUE(bench.context.output->Records()[0].truncated);
  }
  {
    // A cluster's ID overwritten inside a Segment of stated size: the
    // sectors there are not this file's, and nothing is claimed.
    Bytes damaged = webm;
    const size_t cluster = Find(webm, kClusterId);
    damaged[cluster] = 0x00;
    ExtendedBench bench(ImageWith(SectorsFor(webm.size()) + 3, {{1, damaged}}));
    EXPECT_EQ(CarveMatroska(bench.context, 512).refusal, Refusal::StructureBroken);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
  // A structure whole whose header asks for a reader of a later version:
  // the demuxer refuses it, the walk keeps it.
  Bytes later = webm;
  const size_t readVersion = Find(webm, {0x42, 0x85, 0x81});
  ASSERT_LT(readVersion, 64u);
  later[readVersion + 3] = 9;
  ExtendedBench bench(ImageWith(SectorsFor(later.size()) + 3, {{1, later}}));
  const CarveResult result = CarveMatroska(bench.context, 512);
  EXPECT_EQ(result.length, int64_t(later.size()));
  EXPECT_EQ(result.verdict, Verdict::Structure);
  EXPECT_EQ(bench.output.Read(OutputName(1, ".WEBM")), later);
}

// Other formats are written in EBML too: only these DocTypes are videos.
TEST(CarveMatroska, RecognisesOnlyMatroskaDocTypes) {
  const Bytes& webm = Webm();
  if (webm.empty()) GTEST_SKIP() << "ffmpeg cannot write WebM here";
  Bytes other = webm;
  const size_t docType = Find(webm, {'w', 'e', 'b', 'm'});
  ASSERT_LT(docType, 64u);
  other[docType] = 'x';
  EXPECT_EQ(ClassifySector(ImageWith(1, {{0, other}}).data(), RuleSet::Extended), kNoType);
}

TEST(CarveMatroska, OnlyTheExtendedRulesRescueIt) {
  const Bytes& mkv = Mkv();
  if (mkv.empty()) GTEST_SKIP() << "ffmpeg cannot write Matroska here";
  // Read end to end by ffmpeg's own tool, for good measure.
  ExpectOnlyTheExtendedRulesRescue(
      mkv, ".MKV", Verdict::Decoded, kTypeJpeg | kTypeRaw, [](const std::string& path) {
        EXPECT_EQ(
            std::system(("ffprobe -v error -count_packets '" + path + "' >/dev/null").c_str()), 0);
      });
}

}  // namespace
}  // namespace snapsalvage
