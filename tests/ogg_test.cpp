// Ogg under the extended rules: pages proved by their CRC-32 and their place
// in their stream, up to every stream's last page; the name from what the
// streams hold; the demux in the validator process; the classic rules'
// silence.
#include "carvers/containers/ogg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "carvers/classifier.h"
#include "scan/rescued_output.h"
#include "test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

const char* const kTone = "-f lavfi -i sine=frequency=440:duration=4 ";

const Bytes& Vorbis() {
  return FfmpegFile(std::string(kTone) + "-c:a libvorbis -f ogg", ".ogg");
}
const Bytes& Opus() {
  return FfmpegFile(std::string(kTone) + "-c:a libopus -f ogg", ".opus");
}
const Bytes& FlacInOgg() {
  return FfmpegFile(std::string(kTone) + "-c:a flac -f ogg", ".oga");
}
// Two logical streams, their pages interleaved.
const Bytes& Theora() {
  return FfmpegFile(
      "-f lavfi -i testsrc=duration=3:size=160x120:rate=10 -f lavfi -i sine=duration=3 "
      "-c:v libtheora -q:v 6 -c:a libvorbis -f ogg",
      ".ogv");
}

Bytes FollowedBy(const Bytes& a, const Bytes& b) {
  Bytes joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  return joined;
}

// The file offsets of its pages.
std::vector<size_t> Pages(const Bytes& ogg) {
  std::vector<size_t> pages;
  for (size_t at = 0; at + 27 <= ogg.size();) {
    pages.push_back(at);
    size_t body = 0;
    for (size_t i = 0; i < ogg[at + 26]; ++i) body += ogg[at + 27 + i];
    at += 27 + ogg[at + 26] + body;
  }
  return pages;
}

TEST(CarveOgg, RescuesFfmpegFilesByteForByte) {
  const struct {
    const char* name;
    const Bytes& file;
    const char* extension;
  } cases[] = {
      {"vorbis", Vorbis(), ".OGG"},
      {"opus", Opus(), ".OPUS"},
      {"flac", FlacInOgg(), ".OGG"},
      {"theora and vorbis", Theora(), ".OGV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.empty()) GTEST_SKIP() << "ffmpeg cannot write Ogg here";
    // A second file chained right after the first is a file of its own:
    // this one ends where every stream it began has ended.
    const Bytes image =
        ImageWith(SectorsFor(c.file.size()) + 40, {{2, FollowedBy(c.file, Vorbis())}}, 0x5A);
    ASSERT_EQ(ClassifySector(image.data() + 2 * 512), kNoType);
    ASSERT_EQ(ClassifySector(image.data() + 2 * 512, RuleSet::Extended), Ogg);
    ExtendedBench bench(image);
    const CarveResult result = CarveOgg(bench.context, 2 * 512);
    EXPECT_EQ(result.length, int64_t(c.file.size()));
    EXPECT_EQ(result.verdict, Verdict::Decoded);
    EXPECT_EQ(bench.output.Read(OutputName(2, c.extension)), c.file);
    EXPECT_EQ(MarkedSectors(bench), SectorSpan(2, SectorsFor(c.file.size())));
  }
}

// Every page bears the capture pattern, and pages fall on sector starts all
// the time: only a stream's first page starts a file.
TEST(CarveOgg, RecognisesOnlyAStreamsFirstPage) {
  const Bytes& ogg = Vorbis();
  if (ogg.empty()) GTEST_SKIP() << "ffmpeg cannot write Ogg here";
  const std::vector<size_t> pages = Pages(ogg);
  ASSERT_GT(pages.size(), 3u);
  const Bytes later(ogg.begin() + long(pages[3]), ogg.end());
  EXPECT_EQ(ClassifySector(ImageWith(1, {{0, later}}).data(), RuleSet::Extended), kNoType);
}

TEST(CarveOgg, CutShortOrDamaged) {
  const Bytes& ogg = Theora();
  if (ogg.empty()) GTEST_SKIP() << "ffmpeg cannot write Ogg here";
  const std::vector<size_t> pages = Pages(ogg);
  {
    // The range ends inside a page: the file ends with the last whole one.
    ExtendedBench bench(ImageWith(SectorsFor(ogg.size()) + 3, {{1, ogg}}));
    bench.context.rangeLastSector = 40;
    const CarveResult result = CarveOgg(bench.context, 512);
    EXPECT_EQ(result.verdict, Verdict::Structure);
    size_t whole = 0;
    for (const size_t page : pages)
      if (page <= 40 * 512) whole = page;
    EXPECT_EQ(result.length, int64_t(whole));
    EXPECT_EQ(bench.output.Read(OutputName(1, ".OGV")),
              Bytes(ogg.begin(), ogg.begin() + long(whole)));
    ASSERT_EQ(bench.context.output->Records().size(), 1u);
    EXPECT_TRUE(bench.context.output->Records()[0].truncated);
  }
  // A changed byte fails its page's CRC; a page left out breaks its
  // stream's numbering; a stream that never reaches its last page has no
  // end. The walk cannot tell a damaged page from another file's bytes, so
  // none of them is claimed.
  Bytes changed = ogg;
  changed[pages[pages.size() / 2] + 40] ^= 0x01;
  Bytes pageLeftOut = ogg;
  pageLeftOut.erase(pageLeftOut.begin() + long(pages[pages.size() / 2]),
                    pageLeftOut.begin() + long(pages[pages.size() / 2 + 1]));
  const Bytes unended(ogg.begin(), ogg.begin() + long(pages.back()));
  const struct {
    const char* name;
    const Bytes& file;
  } damages[] = {{"crc", changed}, {"page left out", pageLeftOut}, {"no last page", unended}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    ExtendedBench bench(ImageWith(SectorsFor(ogg.size()) + 3, {{1, d.file}}, 0x5A));
    EXPECT_EQ(CarveOgg(bench.context, 512).refusal, Refusal::StructureBroken);
    EXPECT_TRUE(MarkedSectors(bench).empty());
  }
}

TEST(CarveOgg, OnlyTheExtendedRulesRescueIt) {
  const Bytes& ogg = Opus();
  if (ogg.empty()) GTEST_SKIP() << "ffmpeg cannot write Ogg here";
  ExpectOnlyTheExtendedRulesRescue(
      ogg, ".OPUS", Verdict::Decoded, kTypeJpeg | kTypeRaw, [](const std::string& path) {
        EXPECT_EQ(
            std::system(("ffprobe -v error -count_packets '" + path + "' >/dev/null").c_str()), 0);
      });
}

}  // namespace
}  // namespace snapsalvage
