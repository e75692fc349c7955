#include "carvers/images/jpeg_reassembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operations/rescue.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using namespace testing;

constexpr size_t kCluster = 4096;  // the bench's clusters: 8 sectors

using Bytes = std::vector<uint8_t>;

Bytes Slice(const Bytes& bytes, size_t from, size_t to) {
  return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from),
               bytes.begin() + static_cast<ptrdiff_t>(std::min(to, bytes.size())));
}

// Whole clusters: a piece is padded to its cluster's end as a file system
// leaves it.
Bytes Clusters(Bytes bytes, uint8_t fill = 0) {
  bytes.resize((bytes.size() + kCluster - 1) / kCluster * kCluster, fill);
  return bytes;
}

Bytes Noise(size_t count, uint32_t seed) {
  Bytes bytes(count);
  for (uint8_t& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return bytes;
}

Bytes Text(size_t count) {
  const std::string line = "The quick brown fox jumps over the lazy dog, 0123456789.\n";
  Bytes bytes;
  while (bytes.size() < count) bytes.insert(bytes.end(), line.begin(), line.end());
  bytes.resize(count);
  return bytes;
}

// An image of clusters: the pieces laid one after another from cluster 2.
Bytes Card(const std::vector<Bytes>& pieces) {
  Bytes image(2 * kCluster, 0);
  for (const Bytes& piece : pieces) {
    const Bytes laid = Clusters(piece);
    image.insert(image.end(), laid.begin(), laid.end());
  }
  image.resize(image.size() + 4 * kCluster, 0);
  return image;
}

// A photo of one camera: a view of one plasma (noise that compresses like a
// photograph), cut at `view`, with the EXIF thumbnail cameras write.
const Bytes& CameraPhoto(int view) {
  const std::string crop =
      "640x480+" + std::to_string(view * 173 % 900) + "+" + std::to_string(view * 97 % 700);
  return MadeByScript("convert -seed 7 -size 1600x1200 plasma:fractal -crop " + crop +
                      " +repage -quality 88 photo.jpg && "
                      "convert photo.jpg -thumbnail 160x120 -quality 75 thumb.jpg && "
                      "exiftool -q -overwrite_original '-ThumbnailImage<=thumb.jpg' photo.jpg && "
                      "mv photo.jpg out");
}

#define REQUIRE_PHOTOS(...)               \
  for (const Bytes* made : {__VA_ARGS__}) \
    if (made->empty()) GTEST_SKIP() << "ImageMagick or exiftool is missing";

struct Outcome {
  ScanSummary summary;
  Bytes photo;  // what came back under the photo's name in the output folder
  const RescuedRecord* record = nullptr;
};

// The photo, as rescued from `image` (where it starts at cluster 2).
Outcome Rescue(const Bytes& image, RuleSet rules) {
  ScanBench bench(image);
  bench.request.rules = rules;
  bench.request.typeMask = kTypeJpeg;
  bench.choices.clusterItem = 3;  // 4 KiB
  Outcome outcome;
  outcome.summary = bench.Run();
  const std::string name = OutputName(2 * kCluster / 512, ".JPG");
  outcome.photo = ReadWholeFile(bench.output.Path() + name);
  for (const RescuedRecord& record : outcome.summary.files)
    if (record.name == name) outcome.record = &record;
  return outcome;
}

// A photo in two pieces, whatever lies between them: the extended rules
// find where its data breaks, look over the free clusters after it for what
// continues it, and bring it back whole: one byte run a piece, decoded,
// counted among the rescued files and as reassembled. Another photo of the
// same camera between the pieces (the hard case on a used card) is no
// continuation, whole or in part.
TEST(ReassembleBrokenPictures, APhotoInTwoPiecesComesBackWhole) {
  const Bytes& photo = CameraPhoto(1);
  const Bytes& other = CameraPhoto(2);
  const Bytes& third = CameraPhoto(3);
  REQUIRE_PHOTOS(&photo, &other, &third);
  ASSERT_GT(photo.size(), 12 * kCluster);
  const size_t split = 6 * kCluster;
  const Bytes head = Slice(photo, 0, split), tail = Slice(photo, split, photo.size());
  const struct {
    const char* what;
    Bytes gap;
  } cases[] = {
      {"random bytes", Noise(3 * kCluster, 5)},
      {"zeros", Bytes(2 * kCluster, 0)},
      {"text", Text(3 * kCluster)},
      {"the middle of another photo of the same camera", Slice(third, 4 * kCluster, 7 * kCluster)},
      {"another photo, whole", other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes image = Card({head, c.gap, tail});
    const Outcome outcome = Rescue(image, RuleSet::Extended);
    EXPECT_EQ(outcome.photo, photo);
    ASSERT_NE(outcome.record, nullptr);
    EXPECT_EQ(outcome.record->verdict, Verdict::Decoded);
    EXPECT_EQ(outcome.record->runs.size(), 2u);
    EXPECT_EQ(outcome.summary.damagedFiles, 0);
    const bool sound = std::string(c.what) == "another photo, whole";
    // One in one piece around which the carver already steps is not rebuilt.
    EXPECT_EQ(outcome.record->reassembled, !sound);
    EXPECT_EQ(outcome.summary.reassembledFiles, sound ? 0 : 1);
  }
}

// Three pieces, the second break hidden after a piece of another photo.
TEST(ReassembleBrokenPictures, APhotoInThreePiecesComesBackWhole) {
  const Bytes& photo = CameraPhoto(1);
  const Bytes& other = CameraPhoto(3);
  REQUIRE_PHOTOS(&photo, &other);
  const Bytes image =
      Card({Slice(photo, 0, 5 * kCluster), Noise(2 * kCluster, 9),
            Slice(photo, 5 * kCluster, 9 * kCluster), Slice(other, 3 * kCluster, 5 * kCluster),
            Slice(photo, 9 * kCluster, photo.size())});
  const Outcome outcome = Rescue(image, RuleSet::Extended);
  EXPECT_EQ(outcome.photo, photo);
  ASSERT_NE(outcome.record, nullptr);
  EXPECT_EQ(outcome.record->runs.size(), 3u);
  EXPECT_TRUE(outcome.record->reassembled);
}

// What cannot be completed is never completed with another file's bytes:
// the photo's tail is not on the card, another photo's is. The part that
// decodes goes to the damaged folder; the classic rules keep writing what
// they always wrote, marked damaged.
TEST(ReassembleBrokenPictures, APhotoWhoseRestIsGoneIsNeverCompletedWithAnotherFile) {
  const Bytes& photo = CameraPhoto(1);
  const Bytes& other = CameraPhoto(2);
  REQUIRE_PHOTOS(&photo, &other);
  const Bytes image =
      Card({Slice(photo, 0, 6 * kCluster), Slice(other, 6 * kCluster, other.size())});
  const Outcome extended = Rescue(image, RuleSet::Extended);
  EXPECT_TRUE(extended.photo.empty());
  EXPECT_EQ(extended.summary.reassembledFiles, 0);
  EXPECT_EQ(extended.summary.damagedFiles, 1);
  ASSERT_EQ(extended.summary.files.size(), 1u);
  EXPECT_EQ(extended.summary.files[0].name, kDamagedFolder + OutputName(16, ".JPG"));
  EXPECT_EQ(extended.summary.files[0].verdict, Verdict::Partial);

  const Outcome classic = Rescue(image, RuleSet::Classic);
  ASSERT_NE(classic.record, nullptr);
  EXPECT_EQ(classic.record->verdict, Verdict::Damaged);
  EXPECT_EQ(classic.summary.reassembledFiles, 0);
}

}  // namespace
}  // namespace snapsalvage
