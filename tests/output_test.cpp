/*
 * Tests the helpers that name, stamp and write rescued files. Names come from a file's byte
 * offset, and stamps from an encoded date and time. WriteFoundFile is checked for its saved-file
 * count, for the case where the output folder holds the source image, and for reading a found
 * file's sectors again from the device, leaving no partial file when a read fails.
 */
#include "scan/rescued_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "scan/date_time.h"
#include "scan/keep_file.h"
#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::CarverBench;
using testing::SectorNumbered;

// A name is the offset divided by 512, written as eight base-26 digits with A for zero. For
// example, 1048576 / 512 = 2048 = 3·676 + 0·26 + 20, which gives D, A, U.
TEST(RescuedFileName, BaseTwentySixOfTheOffsetInHalfKilobytes) {
  EXPECT_EQ(RescuedFileName(0), "AAAAAAAA");
  EXPECT_EQ(RescuedFileName(512), "AAAAAAAB");
  EXPECT_EQ(RescuedFileName(26 * 512), "AAAAAABA");
  EXPECT_EQ(RescuedFileName(1048576), "AAAAADAU");
  EXPECT_EQ(RescuedFileName(4096), "AAAAAAAI");
  // At 26^8 sectors the eight digits are used up and the count starts again, so one sector past
  // the wrap names like sector 1.
  const int64_t wrap = 208827064576ll * 512;  // 26^8 sectors of 512 bytes
  EXPECT_EQ(RescuedFileName(wrap + 512), "AAAAAAAB");
}

TEST(PercentText, TwoDecimals) {
  EXPECT_EQ(PercentText(1, 3), "33.33%");
  EXPECT_EQ(PercentText(0, 7), "0.00%");
  EXPECT_EQ(PercentText(999, 1000), "99.90%");
  EXPECT_EQ(PercentText(5, 5), "100.00%");
}

time_t ModificationTime(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mtime;
}

TEST(StampFileTime, LocalTimeInTwoSecondStepsWithinTheFatYears) {
  testing::TempFolder folder;
  const std::string path = folder.Path() + "photo.jpg";
  testing::WriteWholeFile(path, {1, 2, 3});
  StampFileTime(path, EncodeDateTime(2010, 5, 6, 13, 24, 37));
  const time_t stamped = ModificationTime(path);
  struct tm local {};
  localtime_r(&stamped, &local);
  EXPECT_EQ(local.tm_year, 110);
  EXPECT_EQ(local.tm_hour, 13);
  EXPECT_EQ(local.tm_min, 24);
  // The stamp keeps the FAT two-second step, so 37 seconds comes back as 36.
  EXPECT_EQ(local.tm_sec, 36);
  // A date in 1979 falls before the FAT years and leaves the earlier stamp in place.
  StampFileTime(path, EncodeDateTime(1979, 12, 31, 12, 0, 0));
  EXPECT_EQ(ModificationTime(path), stamped);
  StampFileTime(folder.Path() + "missing.jpg",
                EncodeDate(2010, 1, 1));  // nothing to stamp, no error
}

TEST(WriteFoundFile, ReplacesCountsAndNeverOverwritesTheSource) {
  CarverBench bench(std::vector<uint8_t>(8 * 512, 0x33));
  const std::string path = RescuedFilePath(bench.context, 1024, ".JPG");
  testing::WriteWholeFile(path, std::vector<uint8_t>(100, 9));
  const std::vector<uint8_t> content = {1, 2, 3};
  FoundFile found = testing::FoundInMemory(1024, content);
  EXPECT_TRUE(WriteFoundFile(bench.context, found, Verdict::Structure));
  EXPECT_EQ(testing::ReadWholeFile(path), content);
  EXPECT_EQ(bench.context.savedFiles, 1);
  // An uncounted file is still written, but savedFiles stays at 1.
  found.counted = false;
  EXPECT_TRUE(WriteFoundFile(bench.context, found, Verdict::Structure));
  EXPECT_EQ(bench.context.savedFiles, 1);
  bench.settings.outputFolder = "/nonexistent/folder/";
  EXPECT_FALSE(
      WriteFoundFile(bench.context, testing::FoundInMemory(1024, content), Verdict::Structure));
  EXPECT_EQ(bench.context.savedFiles, 1);

  // An image file that happens to sit in the output folder under a rescued
  // name is the source: it must never be replaced.
  testing::TempFolder folder;
  const std::string imagePath = folder.Path() + "AAAAAAAA.JPG";
  testing::WriteWholeFile(imagePath, std::vector<uint8_t>(4096, 0x77));
  SourceDevice device;
  ASSERT_EQ(OpenSourcePath(device, imagePath, false, imagePath).failureSlot, UiSlot::None);
  ScanSettings settings;
  settings.outputFolder = folder.Path();
  SectorBitmap bitmap(7);
  ScanObserver observer;
  RecoveryView view;
  ScanContext context{device, settings, bitmap, observer, view, 512, 1, -1, 7};
  // Offset 0 with ".JPG" names the opened image itself, so the write is refused and the image
  // keeps its 4096 bytes.
  EXPECT_FALSE(WriteFoundFile(context, testing::FoundInMemory(0, content), Verdict::Structure));
  EXPECT_EQ(testing::ReadWholeFile(imagePath).size(), 4096u);
}

TEST(WriteFoundFile, ReadsTheExtentsAgainAndCutsTheLastSector) {
  CarverBench bench(SectorNumbered(8), {6});
  const std::string path = RescuedFilePath(bench.context, 1024, ".BIN");
  // The extents are sectors 2 and 4 with a length of 600: all 512 bytes of sector 2, then 88 bytes
  // of sector 4. Each sector's bytes hold its number, as the first and last bytes show.
  ASSERT_TRUE(WriteFoundFile(bench.context, testing::FoundOnSectors(1024, {2, 4}, 600),
                             Verdict::Structure));
  const auto written = testing::ReadWholeFile(path);
  ASSERT_EQ(written.size(), 600u);
  EXPECT_EQ(written[0], 2);
  EXPECT_EQ(written[599], 4);
  // Sector 6 does not read.
  EXPECT_FALSE(WriteFoundFile(bench.context, testing::FoundOnSectors(1024, {2, 6}, 1024),
                              Verdict::Structure));
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0);  // no half-written file is left behind
}

}  // namespace
}  // namespace snapsalvage
