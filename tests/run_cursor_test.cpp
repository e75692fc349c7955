#include "scan/run_cursor.h"

#include <gtest/gtest.h>

#include "tests/sector_run_test_access.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::kS;
using testing::SectorNumbered;

// Which sectors a pass reads shows in whether a bad one among them stops it:
// the sectors wholly inside the bytes passed are taken unread, but for those
// holding the last `readTail` bytes.
TEST(RunCursor, PassUnreadReadsOnlyTheSectorsItMust) {
  struct Case {
    const char* name;
    int64_t bytes;     // passed from the start of sector 1
    int64_t readTail;  // bytes at the end read
    int64_t bad;       // the one sector that cannot be read
    bool passes;
  };
  const Case cases[] = {
      {"whole sectors skipped", 3 * kS + 10, 0, 2, true},
      {"the sector holding the end is read", 3 * kS + 10, 0, 4, false},
      {"a sector's worth at the end is read", 3 * kS + 10, kS, 3, false},
      {"but not the one before it", 3 * kS + 10, kS, 2, true},
      {"an end on a sector boundary reads nothing more", 3 * kS, 0, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarverBench bench(SectorNumbered(16), {c.bad});
    SectorRun run(bench.context, 0);
    ASSERT_TRUE(run.Begin());
    RunCursor in(run);
    in.Advance(kS);
    EXPECT_EQ(in.PassUnread(c.bytes, c.readTail), c.passes);
    if (!c.passes) {
      EXPECT_FALSE(in.RangeEnded());
      continue;
    }
    EXPECT_EQ(in.Offset(), kS + c.bytes);
    ASSERT_TRUE(in.Need(1));
    EXPECT_EQ(in.Data()[0], (kS + c.bytes) / kS);
  }
}

// The run holds a sector it could not read that the cursor does not: a
// sector read after it would stand in its place.
TEST(RunCursor, HoldsNothingMoreAfterASectorCannotBeRead) {
  CarverBench bench(SectorNumbered(16), {2});
  SectorRun run(bench.context, 0);
  ASSERT_TRUE(run.Begin());
  RunCursor in(run);
  EXPECT_FALSE(in.Need(3 * kS));
  EXPECT_FALSE(in.RangeEnded());
  EXPECT_EQ(in.Held(), 2 * kS);
  EXPECT_FALSE(in.Need(3 * kS));
  EXPECT_FALSE(in.PassUnread(4 * kS));
  EXPECT_TRUE(in.Need(2 * kS));
}

TEST(RunCursor, TellsTheRangeEndFromABadSector) {
  CarverBench bench(SectorNumbered(4));
  SectorRun run(bench.context, kS);
  ASSERT_TRUE(run.Begin());
  RunCursor in(run);
  EXPECT_EQ(in.Reachable(), 3 * kS);
  EXPECT_FALSE(in.Need(4 * kS));
  EXPECT_TRUE(in.RangeEnded());
  EXPECT_EQ(in.Held(), 3 * kS);
  EXPECT_EQ(in.Reachable(), 3 * kS);
}

// A walk that reads through megabytes keeps a window of about one.
TEST(RunCursor, PassReadReadsEverySectorInLittleMemory) {
  CarverBench bench(SectorNumbered(8192));
  SectorRun run(bench.context, 0);
  ASSERT_TRUE(run.Begin());
  RunCursor in(run);
  ASSERT_TRUE(in.PassRead(8000 * kS + 7));
  EXPECT_EQ(in.Offset(), 8000 * kS + 7);
  EXPECT_EQ(in.Data()[0], uint8_t(8000));
  EXPECT_EQ(run.Sectors().size(), 8001u);
  EXPECT_LE(SectorRunTestAccess::Filled(run), (int64_t{1} << 20) + kS);

  CarverBench bad(SectorNumbered(64), {40});
  SectorRun broken(bad.context, 0);
  ASSERT_TRUE(broken.Begin());
  RunCursor through(broken);
  EXPECT_FALSE(through.PassRead(50 * kS));
}

}  // namespace
}  // namespace snapsalvage
