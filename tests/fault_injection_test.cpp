// Damaged media through the source interface: the scan goes on, the files
// touched by the damage are given up or cut as the rules say, nothing else is
// lost, and no byte that was not read from the source reaches the output.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "operations/rescue.h"
#include "scan/keep_file.h"
#include "scan/rescued_output.h"
#include "source/retrying_source.h"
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
  // The photo past the end is one the damage may have cost.
  EXPECT_EQ(ScanEndText(summary),
            "Rescued file 1\nThe source ended early, at sector 2048\n"
            "Files that may be affected by read errors: 1");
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
  EXPECT_FALSE(WriteFoundFile(bench.context,
                              testing::FoundOnSectors(18 * 512, {18, 19, 20, 21}, 4 * 512),
                              Verdict::Structure));
  EXPECT_TRUE(bench.output.Files().empty());
  EXPECT_EQ(bench.context.failedWrites, 1);
}

// Reads that fail every `period`-th time and succeed when asked again, as a
// worn card does; sectors in `dead` never read.
class FlakySource : public SectorSource {
 public:
  FlakySource(std::vector<uint8_t> bytes, int period, std::set<int64_t> dead = {})
      : memory_(std::move(bytes)), period_(period), dead_(std::move(dead)) {}
  int64_t Size() const override { return memory_.Size(); }
  int64_t ReadAt(void* destination, int64_t count, int64_t offset) override {
    ++reads;
    for (int64_t s = offset / 512; s * 512 < offset + count; ++s)
      if (dead_.count(s)) return -1;
    if (period_ > 0 && reads % period_ == 0) return -1;
    return memory_.ReadAt(destination, count, offset);
  }
  int reads = 0;

 private:
  MemorySource memory_;
  int period_;
  std::set<int64_t> dead_;
};

TEST(FaultInjection, ReadsThatFailAndThenSucceedDeliverEveryPhotoAndAreCounted) {
  const auto first = MakeJpeg(320, 240, "2011:01:01 10:00:00");
  const auto second = MakeJpeg(400, 300, "2012:01:01 10:00:00");
  std::vector<uint8_t> image(4000 * 512, 0);
  Put(image, 100, first);
  Put(image, 3000, second);
  for (const int period : {2, 3, 7}) {
    SCOPED_TRACE(period);
    Scan scan(std::make_unique<FlakySource>(image, period));
    const ScanSummary summary = scan.Run();
    EXPECT_EQ(summary.savedFiles, 2);
    EXPECT_EQ(scan.output.Read("AAAAAADW.JPG"), first);
    EXPECT_EQ(scan.output.Read("AAAAAELK.JPG"), second);
    EXPECT_GT(summary.readRetries, 0);
    EXPECT_EQ(summary.unreadableSectors, 0);
    EXPECT_TRUE(summary.ReadTroubleMet());
    EXPECT_NE(ScanEndText(summary).find("Reads that succeeded only when retried: "),
              std::string::npos);
  }
}

TEST(FaultInjection, ASectorThatNeverReadsCostsItsTriesOnceAndCountsTheFileItHolds) {
  std::vector<uint8_t> image(64 * 512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / 512 + 1);
  auto retries = std::make_shared<ReadRetryLog>();
  auto flaky = std::make_unique<FlakySource>(image, 0, std::set<int64_t>{20});
  FlakySource* inner = flaky.get();
  RetryingSource source(std::move(flaky), retries);
  std::vector<uint8_t> out(64 * 512);
  // A batch over the dead sector fails; its pieces are read one by one.
  EXPECT_EQ(source.ReadAt(out.data(), 32 * 512, 0), -1);
  EXPECT_EQ(inner->reads, 1 + 31 + RetryingSource::kTries);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 512),
            std::vector<uint8_t>(image.begin(), image.begin() + 512));
  // Asked again, the dead sector fails at once.
  const int before = inner->reads;
  EXPECT_EQ(source.ReadAt(out.data(), 512, 20 * 512), -1);
  EXPECT_EQ(inner->reads, before + 1);
  EXPECT_EQ(retries->deadPieces, std::unordered_set<int64_t>{20 * 512});
  EXPECT_EQ(retries->retriedReads, 0);
}

}  // namespace
}  // namespace snapsalvage
