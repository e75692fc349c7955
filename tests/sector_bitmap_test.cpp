#include "scan/sector_bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

namespace snapsalvage {
namespace {

constexpr int64_t kChunk = int64_t{1} << 16;
constexpr int64_t kChunkBytes = kChunk / 8;
constexpr int64_t kPointerPage = 4096;

// The bitmap beside a plain vector of bools that is right by construction.
struct Pair {
  explicit Pair(int64_t last)
      : bitmap(last), reference(static_cast<size_t>(std::max<int64_t>(last + 1, 0))) {}
  bool Inside(int64_t n) const { return n >= 0 && n < static_cast<int64_t>(reference.size()); }
  void Mark(int64_t n, bool on) {
    if (on)
      bitmap.MarkSector(n);
    else
      bitmap.UnmarkSector(n);
    if (Inside(n)) reference[static_cast<size_t>(n)] = on;
  }
  ::testing::AssertionResult Agrees(int64_t n) const {
    const bool expected = Inside(n) && reference[static_cast<size_t>(n)];
    if (bitmap.IsSectorMarked(n) == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "sector " << n << " should be " << (expected ? "marked" : "free");
  }
  // Chunks holding some marked sectors and some free ones: the only ones
  // that may cost 8 KiB.
  int64_t MixedChunks() const {
    int64_t mixed = 0;
    for (size_t first = 0; first < reference.size(); first += kChunk) {
      const auto begin = reference.begin() + static_cast<ptrdiff_t>(first);
      const auto end = reference.begin() +
                       static_cast<ptrdiff_t>(std::min(reference.size(), first + size_t(kChunk)));
      const auto marked = std::count(begin, end, true);
      mixed += marked != 0 && marked != end - begin;
    }
    return mixed;
  }
  SectorBitmap bitmap;
  std::vector<bool> reference;
};

// A fixed-seed sequence of marks and unmarks, single sectors and stretches
// up to two chunks long, that keeps landing on the sectors where the layout
// changes: chunk edges, the first and last sector, and those just outside
// the source. Whole chunks are filled and emptied often, so full chunks are
// split again and neighbouring full chunks must not feel it. Every step is
// checked where it landed, the whole source every so often, and the memory
// must follow the mixed chunks of the reference exactly: one that filled or
// emptied and kept its words shows up there.
TEST(SectorBitmap, AgreesWithAPlainBitArrayUnderRandomMarks) {
  struct Case {
    const char* name;
    int64_t lastSector;
  };
  const Case cases[] = {
      {"chunks end with the source", 4 * kChunk - 1},
      {"short last chunk", 3 * kChunk + 100},
      {"last chunk of one sector", kChunk},
      {"less than a chunk", 1000},
      {"one sector", 0},
      {"empty source", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.lastSector);
    EXPECT_EQ(pair.bitmap.LastSector(), c.lastSector);
    std::mt19937_64 random(20240611);
    const int64_t last = c.lastSector;
    auto pick = [&]() -> int64_t {
      const int64_t edge = kChunk * static_cast<int64_t>(random() % 5);
      switch (random() % 8) {
        case 0:
          return edge + static_cast<int64_t>(random() % 3) - 1;
        case 1:
          return last + static_cast<int64_t>(random() % 3) - 1;
        case 2:
          return static_cast<int64_t>(random() % 3) - 1;
        case 3:
          return edge;  // a whole chunk starts here
        default:
          return static_cast<int64_t>(random() % static_cast<uint64_t>(last + 2));
      }
    };
    for (int step = 0; step < 400; ++step) {
      const bool on = random() % 2;
      const int64_t first = pick();
      const int kind = static_cast<int>(random() % 4);
      const int64_t length = kind == 0   ? 1
                             : kind == 1 ? kChunk
                             : kind == 2 ? 1 + static_cast<int64_t>(random() % 256)
                                         : 1 + static_cast<int64_t>(random() % (2 * kChunk));
      for (int64_t n = first; n < first + length; ++n) pair.Mark(n, on);
      for (const int64_t n : {first - 1, first, first + length - 1, first + length})
        ASSERT_TRUE(pair.Agrees(n)) << "step " << step;
      if (step % 40 == 39) {
        for (int64_t n = -2; n <= last + 2; ++n) ASSERT_TRUE(pair.Agrees(n)) << "step " << step;
        const int64_t words = pair.MixedChunks() * kChunkBytes;
        EXPECT_GE(pair.bitmap.MemoryBytes(), words) << "step " << step;
        EXPECT_LE(pair.bitmap.MemoryBytes(), words + words / 64 + kPointerPage) << "step " << step;
        EXPECT_EQ(pair.bitmap.MarkedCount(),
                  std::count(pair.reference.begin(), pair.reference.end(), true))
            << "step " << step;
      }
    }
    for (int64_t n = -1; n <= last + 1; ++n) pair.Mark(n, false);
    for (int64_t n = -2; n <= last + 2; ++n) ASSERT_TRUE(pair.Agrees(n));
    EXPECT_LE(pair.bitmap.MemoryBytes(), kPointerPage);
    EXPECT_EQ(pair.bitmap.MarkedCount(), 0);
  }
}

TEST(SectorBitmap, SectorsOutsideTheSourceAreNeverMarked) {
  for (const int64_t last : {int64_t{-1}, int64_t{-5}, std::numeric_limits<int64_t>::min()}) {
    SectorBitmap empty(last);
    EXPECT_EQ(empty.LastSector(), -1);
    empty.MarkSector(0);
    EXPECT_FALSE(empty.IsSectorMarked(0));
    EXPECT_FALSE(empty.IsSectorMarked(-1));
  }
  SectorBitmap bitmap(kChunk - 1);
  for (const int64_t n : {int64_t{-1}, kChunk, std::numeric_limits<int64_t>::min(),
                          std::numeric_limits<int64_t>::max()}) {
    bitmap.MarkSector(n);
    EXPECT_FALSE(bitmap.IsSectorMarked(n)) << n;
  }
  EXPECT_EQ(bitmap.MemoryBytes(), 0);
}

// A 512 TiB disk: 2^40 sectors of 512 bytes. A flat bit array would be
// 128 GiB; here a run of 64 whole chunks that starts and ends mid-chunk
// costs its two end chunks and the pages of pointers it reached, and
// nothing once it is gone again.
TEST(SectorBitmap, AStretchOfWholeChunksOnAHugeDiskCostsItsEnds) {
  const int64_t last = (int64_t{1} << 40) - 1;
  SectorBitmap bitmap(last);
  const int64_t first = (int64_t{1} << 39) + 12345, end = first + 64 * kChunk;
  for (int64_t n = first; n < end; ++n) bitmap.MarkSector(n);
  bitmap.MarkSector(last);
  EXPECT_LE(bitmap.MemoryBytes(), 3 * (kChunkBytes + 64) + 3 * kPointerPage);
  for (const int64_t n : {first, end - 1, first + 10 * kChunk, last})
    EXPECT_TRUE(bitmap.IsSectorMarked(n)) << n;
  for (const int64_t n : {first - 1, end, last - 1, last + 1, int64_t{0}})
    EXPECT_FALSE(bitmap.IsSectorMarked(n)) << n;

  // A hole in one full chunk splits that chunk alone.
  const int64_t hole = first + 20 * kChunk + 7;
  bitmap.UnmarkSector(hole);
  EXPECT_FALSE(bitmap.IsSectorMarked(hole));
  EXPECT_TRUE(bitmap.IsSectorMarked(hole - kChunk));
  EXPECT_TRUE(bitmap.IsSectorMarked(hole + kChunk));

  for (int64_t n = first; n < end; ++n) bitmap.UnmarkSector(n);
  bitmap.UnmarkSector(last);
  for (const int64_t n : {first, hole - kChunk, end - 1, last})
    EXPECT_FALSE(bitmap.IsSectorMarked(n)) << n;
  EXPECT_LE(bitmap.MemoryBytes(), 3 * kPointerPage);
}

TEST(SectorBitmap, MovingCarriesTheMarksAndLeavesAnEmptySource) {
  SectorBitmap source(3 * kChunk);
  for (int64_t n = 0; n < kChunk; ++n) source.MarkSector(n);  // a full chunk
  source.MarkSector(kChunk + 5);                              // and a partial one
  SectorBitmap moved(std::move(source));
  EXPECT_EQ(source.LastSector(), -1);
  EXPECT_FALSE(source.IsSectorMarked(0));
  source.MarkSector(0);  // harmless: nothing left to write to

  SectorBitmap assigned(10);
  assigned.MarkSector(3);
  assigned = std::move(moved);
  EXPECT_EQ(assigned.LastSector(), 3 * kChunk);
  EXPECT_EQ(moved.LastSector(), -1);
  EXPECT_TRUE(assigned.IsSectorMarked(kChunk - 1));
  EXPECT_TRUE(assigned.IsSectorMarked(kChunk + 5));
  EXPECT_EQ(assigned.MarkedCount(), kChunk + 1);
  EXPECT_EQ(moved.MarkedCount(), 0);
  EXPECT_FALSE(assigned.IsSectorMarked(3 + kChunk));
  EXPECT_FALSE(assigned.IsSectorMarked(kChunk + 4));
  assigned.UnmarkSector(kChunk + 5);
  EXPECT_FALSE(assigned.IsSectorMarked(kChunk + 5));
}

}  // namespace
}  // namespace snapsalvage
