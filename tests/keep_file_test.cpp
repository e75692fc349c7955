#include "scan/keep_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "scan/background_checks.h"
#include "scan/date_time.h"
#include "scan/file_bytes.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::FoundOnSectors;

// Sixteen sectors, each byte telling its sector and place.
std::vector<uint8_t> NumberedImage() {
  std::vector<uint8_t> image(16 * 512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / 512 * 16 + i % 7);
  return image;
}

// Pieces that lie apart on the source, out of order and off sector starts,
// come back in file order, each reported as a run of its own.
TEST(KeepFile, AFileInPiecesIsWrittenInFileOrderWithOneRunPerExtent) {
  const std::vector<uint8_t> image = NumberedImage();
  CarverBench bench(image);
  const FoundFile found{
      .place = {.startOffset = 5 * 512,
                .extents = {{5 * 512 + 100, 300}, {2 * 512, 512}, {9 * 512, 188}},
                .length = 1000},
      .extension = ".BIN",
      .shootingTime = EncodeDate(2012, 3, 4),
  };
  const CarveResult result = KeepFile(bench.context, found);
  EXPECT_EQ(result.length, 1000);
  EXPECT_EQ(result.verdict, Verdict::Structure);
  std::vector<uint8_t> expected(image.begin() + 5 * 512 + 100, image.begin() + 5 * 512 + 400);
  expected.insert(expected.end(), image.begin() + 2 * 512, image.begin() + 3 * 512);
  expected.insert(expected.end(), image.begin() + 9 * 512, image.begin() + 9 * 512 + 188);
  EXPECT_EQ(testing::ReadWholeFile(RescuedFilePath(bench.context, 5 * 512, ".BIN")), expected);
  ASSERT_EQ(bench.context.output->Records().size(), 1u);
  const RescuedRecord& record = bench.context.output->Records()[0];
  EXPECT_EQ(record.runs, (std::vector<ByteRun>{
                             {0, 5 * 512 + 100, 300}, {300, 2 * 512, 512}, {812, 9 * 512, 188}}));
  EXPECT_EQ(record.shootingTime, EncodeDate(2012, 3, 4));
  EXPECT_EQ(bench.context.savedFiles, 1);
}

// What each proof makes of a file: the answer, whether it is written, and
// what the report says of it. A file cut short is never said to be decoded.
TEST(KeepFile, EachProofGivesItsVerdictAndACutFileIsNeverDecoded) {
  struct Case {
    const char* what;
    Proof proof;
    bool cutShort;
    bool checkPasses;
    CarveResult answer;
    bool written;
    Verdict reported;
  };
  const Case cases[] = {
      {"structure", Proof::Structure, false, true, CarveResult::Accepted(1024, Verdict::Structure),
       true, Verdict::Structure},
      {"structure, cut", Proof::Structure, true, true,
       CarveResult::Accepted(1024, Verdict::Structure), true, Verdict::Structure},
      {"walk decoded", Proof::WalkDecoded, false, true,
       CarveResult::Accepted(1024, Verdict::Decoded), true, Verdict::Decoded},
      {"walk decoded, cut", Proof::WalkDecoded, true, true,
       CarveResult::Accepted(1024, Verdict::Structure), true, Verdict::Structure},
      {"preview decoded", Proof::Preview, false, true,
       CarveResult::Accepted(1024, Verdict::Decoded), true, Verdict::Decoded},
      {"check passed", Proof::Check, false, true, CarveResult::Accepted(1024), true,
       Verdict::Decoded},
      {"check passed, cut", Proof::Check, true, true, CarveResult::Accepted(1024), true,
       Verdict::Structure},
      {"check failed", Proof::Check, false, false, CarveResult::Refused(Refusal::ValidationFailed),
       false, Verdict::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CarverBench bench(NumberedImage());
    FoundFile found = FoundOnSectors(3 * 512, {3, 4}, 1024);
    found.cutShort = c.cutShort;
    found.proof = c.proof;
    // The check sees the file's bytes, read again from the source.
    int64_t checked = -1;
    found.check = [&](FileBytes& bytes) {
      uint8_t last = 0;
      checked = bytes.ReadAt(1023, &last, 1) == 1 ? last : -1;
      return c.checkPasses;
    };
    const CarveResult answer = KeepFile(bench.context, found);
    EXPECT_EQ(answer.refusal, c.answer.refusal);
    EXPECT_EQ(answer.verdict, c.answer.verdict);
    EXPECT_EQ(answer.length, c.answer.length);
    if (c.proof == Proof::Check) {
      EXPECT_EQ(checked, NumberedImage()[4 * 512 + 511]);
    }
    const std::vector<RescuedRecord>& records = bench.context.output->Records();
    ASSERT_EQ(records.size(), c.written ? 1u : 0u);
    EXPECT_EQ(bench.output.Files().size(), c.written ? 1u : 0u);
    if (!c.written) continue;
    EXPECT_EQ(records[0].verdict, c.reported);
    EXPECT_EQ(records[0].truncated, c.cutShort);
  }
}

// Beside the scan a check answers later: the file is accepted at once, and
// one whose check then fails is not written and counts as a refusal of the
// format that was being carved when it was handed in.
TEST(KeepFile, ABackgroundCheckThatFailsLaterWritesNothingAndCountsItsRefusal) {
  CarverBench bench(NumberedImage());
  bench.context.checks = std::make_shared<BackgroundChecks>(1, 1 << 20);
  bench.context.carving = "PNG";
  FoundFile refused = FoundOnSectors(3 * 512, {3, 4}, 1024, ".PNG");
  refused.proof = Proof::Check;
  refused.check = [](FileBytes&) { return false; };
  FoundFile passed = FoundOnSectors(6 * 512, {6}, 500, ".PNG");
  passed.proof = Proof::Check;
  passed.check = [](FileBytes&) { return true; };
  EXPECT_TRUE(KeepFile(bench.context, refused).Kept());
  bench.context.carving = "JPEG";
  EXPECT_TRUE(KeepFile(bench.context, passed).Kept());
  bench.context.checks->Finish();
  ASSERT_EQ(bench.context.output->Records().size(), 1u);
  EXPECT_EQ(bench.context.output->Records()[0].name, RescuedFileName(6 * 512) + ".PNG");
  EXPECT_EQ(bench.context.refusals.Count("PNG", Refusal::ValidationFailed), 1);
  EXPECT_EQ(bench.context.refusals.Count("JPEG", Refusal::ValidationFailed), 0);
}

// A preview inside a raw file lies where the raw file's extents say.
TEST(ExtentsWithin, NarrowsTheExtentsToTheBytesAsked) {
  const std::vector<Extent> extents = {{5120, 1536}, {10240, 1024}, {15360, 512}};
  struct Case {
    const char* what;
    int64_t skip, length;
    std::vector<Extent> within;
  };
  const Case cases[] = {
      {"inside the first", 100, 200, {{5220, 200}}},
      {"across a gap", 1500, 100, {{6620, 36}, {10240, 64}}},
      {"up to the end", 2560, 512, {{15360, 512}}},
      {"past the end", 3000, 100, {{15800, 72}}},
      {"before the start", -1, 100, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ExtentsWithin(extents, c.skip, c.length), c.within) << c.what;
}

// A damaged file is cut where the cluster holding its first bad byte
// begins, clusters laid as the file's first sector begins one; a piece that
// began inside that cluster is cut where it began.
TEST(CutAtCluster, EndsWhereTheClusterOfTheTroubleBegins) {
  const FilePlace place{.startOffset = 8 * 512,
                        .extents = {{8 * 512, 6 * 512}, {40 * 512 + 0, 4 * 512}},
                        .length = 10 * 512};
  struct Case {
    const char* what;
    int64_t at;
    int64_t length;
    std::vector<Extent> extents;
  };
  const Case cases[] = {
      {"in the first cluster", 1000, 0, {}},
      {"in the second cluster", 4 * 512 + 3, 4 * 512, {{8 * 512, 4 * 512}}},
      {"in the second piece, which began at a cluster",
       6 * 512 + 700,
       6 * 512,
       {{8 * 512, 6 * 512}}},
      {"at the end", 10 * 512, 10 * 512, place.extents},
  };
  for (const Case& c : cases) {
    const FilePlace cut = CutAtCluster(place, c.at, 512, 4);
    EXPECT_EQ(cut.length, c.length) << c.what;
    EXPECT_EQ(cut.extents, c.extents) << c.what;
    EXPECT_EQ(cut.startOffset, place.startOffset) << c.what;
  }
}

}  // namespace
}  // namespace snapsalvage
