// Damaged media through the source interface: the scan goes on, the files
// touched by the damage are given up or cut as the rules say, nothing else is
// lost, and no byte that was not read from the source reaches the output.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "operations/rescue.h"
#include "scan/rescued_output.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::MakeJpeg;

// A source whose damage appears later: sectors that read once and then fail,
// and a size that drops after a number of reads (a card pulled halfway).
class DecayingSource : public SectorSource {
 public:
  DecayingSource(std::vector<uint8_t> bytes, std::set<int64_t> failOnSecondRead,
                 int shrinkAfterReads, int64_t shrunkSize)
      : bytes_(std::move(bytes)),
        secondReadFails_(std::move(failOnSecondRead)),
        shrinkAfter_(shrinkAfterReads),
        shrunkSize_(shrunkSize) {}
  int64_t Size() const override { return static_cast<int64_t>(bytes_.size()); }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    if (++reads_ == shrinkAfter_) bytes_.resize(static_cast<size_t>(shrunkSize_));
    for (int64_t s = offset / 512; s * 512 < offset + count; ++s)
      if (secondReadFails_.count(s) && readOnce_[s]++ > 0) return -1;
    if (offset >= Size()) return 0;
    const int64_t n = std::min(count, Size() - offset);
    std::memcpy(destination, bytes_.data() + offset, static_cast<size_t>(n));
    return n;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::set<int64_t> secondReadFails_;
  std::map<int64_t, int> readOnce_;
  int reads_ = 0;
  int shrinkAfter_;
  int64_t shrunkSize_;
};

using Scan = testing::ScanBench;

void Put(std::vector<uint8_t>& image, int64_t sector, const std::vector<uint8_t>& bytes) {
  std::memcpy(image.data() + sector * 512, bytes.data(), bytes.size());
}

TEST(FaultInjection, ACardPulledHalfwayKeepsWhatWasReadable) {
  const auto early = MakeJpeg(320, 240, "2011:01:01 10:00:00");
  const auto late = MakeJpeg(400, 300, "2012:01:01 10:00:00");
  std::vector<uint8_t> image(4000 * 512, 0);
  Put(image, 100, early);
  Put(image, 3000, late);
  // The classification pass reads everything; afterwards the source is only
  // 2 MiB long, so the late photo can no longer be read.
  Scan scan(std::make_unique<DecayingSource>(image, std::set<int64_t>{}, 33, 1 << 20));
  const ScanSummary summary = scan.Run();
  EXPECT_EQ(summary.found, 2);
  EXPECT_EQ(summary.savedFiles, 1);
  EXPECT_EQ(scan.output.Files(), std::vector<std::string>{"AAAAAADW.JPG"});
  EXPECT_EQ(scan.output.Read("AAAAAADW.JPG"), early);
  // Never "Finished" and nothing more: the end says where the source ended.
  EXPECT_EQ(summary.sourceEndedAt, 2048);
  EXPECT_EQ(summary.unreadableSectors, 0);
  EXPECT_EQ(ScanEndText(summary), "Rescued file 1\nThe source ended early, at sector 2048");
}

TEST(FaultInjection, ASectorFailingOnItsSecondReadFailsTheFileWholeNotWithStaleBytes) {
  std::vector<uint8_t> image(64 * 512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / 512 + 1);
  testing::CarverBench bench(image);
  auto decaying = std::make_unique<DecayingSource>(image, std::set<int64_t>{20}, -1, 0);
  OpenSourceFrom(bench.device, std::move(decaying), false, "decaying");
  // The first read (as the search pass reads a sector) works; the output
  // step's read of the same sector, through the read-ahead, fails.
  uint8_t sector[512];
  ASSERT_EQ(SeekSource(bench.device, 20 * 512, 0), 20 * 512);
  ASSERT_TRUE(ReadDirect(bench.device, sector, 512));
  const std::string path = bench.output.Path() + "run.bin";
  EXPECT_FALSE(WriteRescuedRun(bench.context, path, {18, 19, 20, 21}, 4 * 512));
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_EQ(bench.context.failedWrites, 1);
}

}  // namespace
}  // namespace snapsalvage
