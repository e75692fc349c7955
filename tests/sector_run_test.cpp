/*
 * Exercises how a SectorRun claims sectors in the bench's shared bitmap as it buffers a file: it
 * skips sectors already marked, and gives its own back when it leaves scope without Commit. Commit
 * also marks the rest of the last cluster. The tests also cover trimming, the scan range end,
 * unreadable sectors and progress lines. RunByOffset is checked to claim sectors without reading
 * them until a byte range is looked at. Each SectorNumbered sector starts with its own number,
 * which is what the window checks read.
 */
#include "scan/sector_run.h"

#include <gtest/gtest.h>

#include "scan/run_by_offset.h"
#include "tests/sector_run_test_access.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::SectorNumbered;

// Keeps each sector line the run reports, so the progress test can compare the exact texts.
struct Recorder : ScanObserver {
  std::vector<std::string> sectorLines;
  void RecoveryChanged(const RecoveryView& view) override { sectorLines.push_back(view.sector); }
};

TEST(SectorRun, FirstSectorAlreadyTakenLeavesEverythingAlone) {
  CarverBench bench(SectorNumbered(16));
  bench.bitmap.MarkSector(4);
  {
    // Byte offset 4 * 512 is sector 4, already marked, so Begin refuses, and sector 5 is never
    // claimed.
    SectorRun run(bench.context, 4 * 512);
    EXPECT_FALSE(run.Begin());
  }
  EXPECT_TRUE(bench.bitmap.IsSectorMarked(4));
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(5));
}

TEST(SectorRun, SkipsTakenSectorsAndReleasesOnRejection) {
  CarverBench bench(SectorNumbered(16));
  bench.bitmap.MarkSector(3);
  {
    SectorRun run(bench.context, 2 * 512);
    ASSERT_TRUE(run.Begin());
    // Three sectors from sector 2 with sector 3 taken come out as 2, 4, 5, so window byte 512 is
    // sector 4's first byte.
    ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 3 * 512));
    EXPECT_EQ(run.Sectors(), (std::vector<int64_t>{2, 4, 5}));
    EXPECT_EQ(SectorRunTestAccess::Window(run)[512],
              4);  // the taken sector 3 is not part of the file
  }
  // Without Commit, leaving the scope frees 2, 4 and 5; sector 3 stays marked because the run
  // never owned it.
  for (int64_t n : {2, 4, 5}) EXPECT_FALSE(bench.bitmap.IsSectorMarked(n)) << n;
  EXPECT_TRUE(bench.bitmap.IsSectorMarked(3));
}

// A file committed earlier in one stretch (sectors 6-8, its cluster's tail
// 9) that the walk's structure places inside it is taken over, not skipped;
// one it only lies before, or that reaches past the record, is stepped
// round; giving the run up never frees the earlier file's sectors.
TEST(SectorRun, TakesOverAFileItsStructurePlacesInsideIt) {
  struct Case {
    const char* name;
    int64_t recordAt, recordLength;  // AllowInnerFile, or -1
    int64_t before;                  // AllowInnerFilesBefore, or 0
    bool forbid;
    std::vector<int64_t> sectors;  // the run's first eight
    bool proven;
  };
  const std::vector<int64_t> through = {2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<int64_t> round = {2, 3, 4, 5, 10, 11, 12, 13};
  // With the run at sectors 2-5 first, file offset 4 * 512 is where device sector 6 would follow;
  // a record of 4 * 512 bytes there covers 6-9, and one of 2 * 512 covers only 6-7.
  const Case cases[] = {
      {"record holds it", 4 * 512, 4 * 512, 0, false, through, true},
      {"record holds its content only", 4 * 512, 3 * 512 - 100, 0, false, through, true},
      {"record too short", 4 * 512, 2 * 512, 0, false, round, true},
      {"record elsewhere", 3 * 512, 8 * 512, 0, false, round, true},
      {"before an end, unproven", -1, 0, 12 * 512, false, through, false},
      {"forbidden", 4 * 512, 4 * 512, 0, true, round, true},
  };
  for (const Case& c : cases) {
    CarverBench bench(SectorNumbered(32));
    {
      SectorRun earlier(bench.context, 6 * 512);
      ASSERT_TRUE(earlier.Begin());
      ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(earlier, 3 * 512));
      earlier.Commit();
    }
    bench.bitmap.MarkSector(9);  // as a cluster's tail would be
    bench.context.stretches->Record(6, {8, 9});
    {
      SectorRun run(bench.context, 2 * 512);
      if (c.forbid) run.ForbidTakeOver();
      if (c.recordAt >= 0) run.AllowInnerFile(c.recordAt, c.recordLength);
      if (c.before) run.AllowInnerFilesBefore(c.before);
      ASSERT_TRUE(run.Begin()) << c.name;
      ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 8 * 512)) << c.name;
      EXPECT_EQ(run.Sectors(), c.sectors) << c.name;
      // File byte 4 * 512 is the fifth sector, the first place where the two layouts differ: 6
      // when taken over, 10 when stepped round.
      EXPECT_EQ(SectorRunTestAccess::Window(run)[4 * 512], c.sectors[4])
          << c.name;  // the bytes of the sector taken
      EXPECT_EQ(run.TakeOverProven(), c.proven) << c.name;
    }
    // Released: the run's own sectors are free again, the earlier file's not.
    EXPECT_EQ(testing::MarkedSectors(bench), (std::vector<int64_t>{6, 7, 8, 9})) << c.name;
  }
}

TEST(SectorRun, CommitMarksTheRestOfTheLastCluster) {
  CarverBench bench(SectorNumbered(200));
  bench.context.sectorsPerCluster = 8;
  // With 8 sectors per cluster and phase 4, sector 100 (100 % 8 == 4) begins a cluster that runs
  // to 107.
  bench.context.phase = 4;
  {
    SectorRun run(bench.context, 100 * 512);
    ASSERT_TRUE(run.Begin());
    ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 3 * 512));
    run.Commit();
  }
  // Only three sectors were buffered, yet Commit marks the whole cluster 100-107, and 108 starts
  // the next cluster.
  for (int64_t n = 100; n <= 107; ++n) EXPECT_TRUE(bench.bitmap.IsSectorMarked(n)) << n;
  EXPECT_FALSE(bench.bitmap.IsSectorMarked(108));
}

TEST(SectorRun, TrimGivesBackSectorsAndMovesTheTailMarking) {
  CarverBench bench(SectorNumbered(64));
  bench.context.sectorsPerCluster = 8;
  bench.context.phase = 0;
  {
    SectorRun run(bench.context, 8 * 512);
    ASSERT_TRUE(run.Begin());
    ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 4 * 512));
    // 1000 bytes fit in two sectors, 8 and 9, so the device offset ends at sector 10.
    run.TrimRun(1000);
    EXPECT_EQ(run.Sectors().size(), 2u);
    EXPECT_EQ(SectorRunTestAccess::DeviceOffset(run), 10 * 512);
    run.Commit();
  }
  // Committing the trimmed run still marks its cluster's tail, 10-15.
  for (int64_t n = 8; n <= 15; ++n) EXPECT_TRUE(bench.bitmap.IsSectorMarked(n)) << n;
}

TEST(SectorRun, ExplicitReleaseMarksNoTail) {
  CarverBench bench(SectorNumbered(64));
  bench.context.sectorsPerCluster = 8;
  bench.context.phase = 0;
  {
    SectorRun run(bench.context, 8 * 512);
    ASSERT_TRUE(run.Begin());
    run.Commit();
    // Release after Commit frees everything, the cluster tail included.
    run.Release();
  }
  for (int64_t n = 8; n <= 15; ++n) EXPECT_FALSE(bench.bitmap.IsSectorMarked(n)) << n;
}

TEST(SectorRun, StopsAtTheRangeEndAndOnUnreadableSectors) {
  CarverBench bench(SectorNumbered(64), {20});
  // Range end 9: from sector 8 two sectors fit, and a third would be sector 10.
  bench.context.rangeLastSector = 9;
  {
    SectorRun run(bench.context, 8 * 512);
    ASSERT_TRUE(run.Begin());
    EXPECT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 2 * 512));
    EXPECT_FALSE(
        SectorRunTestAccess::EnsureBuffered(run, 3 * 512));  // sector 10 lies beyond the range
  }
  bench.context.rangeLastSector = 63;
  {
    SectorRun run(bench.context, 18 * 512);
    ASSERT_TRUE(run.Begin());
    // Four sectors from 18 need 18-21, and sector 20 cannot be read.
    EXPECT_FALSE(SectorRunTestAccess::EnsureBuffered(run, 4 * 512));
  }
  // Neither failed run leaves a sector it claimed marked.
  for (int64_t n = 8; n <= 22; ++n) EXPECT_FALSE(bench.bitmap.IsSectorMarked(n)) << n;
}

TEST(SectorRun, ProgressEveryTwoHundredSectors) {
  testing::UseEnglishTexts();
  CarverBench bench(SectorNumbered(1000));
  Recorder recorder;
  ScanContext context = bench.context;
  // The bench's context, but reporting to the recorder.
  ScanContext recording{context.source,
                        context.settings,
                        context.bitmap,
                        recorder,
                        context.recoveryView,
                        512,
                        1,
                        -1,
                        999};
  SectorRun run(recording, 10 * 512);
  ASSERT_TRUE(run.Begin());
  ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 450 * 512));
  // 450 sectors from sector 10 reach 459; a line comes at 210 and 410, every 200 sectors past the
  // start, and none at the start itself.
  EXPECT_EQ(recorder.sectorLines, (std::vector<std::string>{"Sector: 10, 210", "Sector: 10, 410"}));
}

}  // namespace
}  // namespace snapsalvage

namespace snapsalvage {
namespace {

TEST(RunByOffset, SectorsReachedUnreadAreReadOnlyWhenLookedAt) {
  CarverBench bench(SectorNumbered(64), {30});
  bench.bitmap.MarkSector(12);
  SectorRun run(bench.context, 10 * 512);
  ASSERT_TRUE(run.Begin());
  RunByOffset file(run);
  const int readsBefore = bench.source->reads;
  // Sector 12 is taken, so 30 file sectors span device sectors 10-11 and 13-40; they are claimed,
  // up to 40, without a single read.
  ASSERT_TRUE(file.Reach(30 * 512, false));  // sectors 10-11, 13-40: 30 sectors, 30 among them
  EXPECT_EQ(bench.source->reads, readsBefore);
  EXPECT_TRUE(bench.bitmap.IsSectorMarked(40));
  ASSERT_TRUE(file.Look(2 * 512, 2 * 512 + 1));
  EXPECT_EQ(file[2 * 512], 13);                     // file sector 2 is device sector 13
  // From file sector 2 on, device sector = file sector + 11, so file sector 19 is device 30.
  EXPECT_FALSE(file.Look(19 * 512, 20 * 512 + 4));  // device sector 30 is damaged
  EXPECT_FALSE(file.Look(0, 31 * 512));             // beyond what the file reaches
  // Around the damage the reads go on, each sector once.
  ASSERT_TRUE(file.Look(18 * 512, 19 * 512));
  ASSERT_TRUE(file.Look(21 * 512, 22 * 512));
  EXPECT_EQ(file[18 * 512], 29);
  EXPECT_EQ(file[21 * 512], 32);
  const int readsAfter = bench.source->reads;
  // A sector already read stays held, so looking at it again costs no read.
  ASSERT_TRUE(file.Look(2 * 512, 3 * 512));
  EXPECT_EQ(bench.source->reads, readsAfter);
  // A window moved on still knows where its unread sectors lie.
  SectorRunTestAccess::DiscardBefore(run, 10 * 512);
  ASSERT_TRUE(file.Look(0, 2 * 512));
  // After the discard, offsets count from the window's base, file sector 10, which is device
  // sector 21.
  EXPECT_EQ(file[0], 21);
  EXPECT_EQ(file[512], 22);
  EXPECT_FALSE(file.Look(9 * 512, 10 * 512));  // device sector 30 again
}

}  // namespace
}  // namespace snapsalvage

namespace snapsalvage {
namespace {

TEST(SectorRun, DiscardKeepsTheWindowSmallAndTheRunWhole) {
  CarverBench bench(SectorNumbered(64));
  SectorRun run(bench.context, 0);
  ASSERT_TRUE(run.Begin());
  ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 10 * 512));
  // 8 * 512 + 100 is 4196, inside sector 8, so sectors 8 and 9 of the ten buffered remain.
  SectorRunTestAccess::DiscardBefore(run, 8 * 512 + 100);  // keeps the sector holding offset 4196
  EXPECT_EQ(SectorRunTestAccess::WindowBase(run), 8 * 512);
  EXPECT_EQ(SectorRunTestAccess::Filled(run), 2 * 512);
  EXPECT_EQ(SectorRunTestAccess::Window(run)[0], 8);
  ASSERT_TRUE(SectorRunTestAccess::EnsureBuffered(run, 4 * 512));  // counted from the window's base
  EXPECT_EQ(SectorRunTestAccess::Window(run)[3 * 512], 11);
  // Four sectors from base 8 need sectors up to 11, so the run grows to twelve sectors, 0-11,
  // while the window holds only 8-11.
  EXPECT_EQ(run.Sectors().size(), 12u);
}

}  // namespace
}  // namespace snapsalvage
