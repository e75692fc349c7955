/*
 * Tests BackupToImage, which copies a range of source sectors into an image file. The Backup
 * fixture opens an in-memory FaultySource with chosen unreadable sectors, checks the range with
 * CheckBackupRange and then runs the copy into a temporary folder. The cases cover a whole copy, a
 * one-sector range, zero-filled bad sectors, a cancel that cuts the image short, refused ranges
 * and targets with their error numbers and texts, and a target that runs out of space.
 */
#include "operations/backup.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "texts/status_texts.h"

#include "tests/test_support.h"

namespace snapsalvage {
namespace {

using testing::FaultySource;

// Byte i gets i / 512 * 7 + i modulo 256, so the pattern differs per sector and a shifted or
// repeated sector would not compare equal. For example, index 513 in sector 1 holds (7 + 513) mod
// 256 = 8.
std::vector<uint8_t> Patterned(int sectors) {
  std::vector<uint8_t> image(size_t(sectors) * 512);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i / 512 * 7 + i);
  return image;
}

struct Backup {
  // The member initializer copies image into bytes before the body moves image into the
  // FaultySource. English texts are selected so that StatusMessage comparisons below are stable.
  explicit Backup(std::vector<uint8_t> image, std::set<int64_t> bad = {}) : bytes(image) {
    testing::UseEnglishTexts();
    OpenSourceFrom(device, std::make_unique<FaultySource>(std::move(image), std::move(bad)), false,
                   "mem");
  }
  // Run expects the range to be accepted and always allows an existing target to be replaced.
  BackupOutcome Run(const std::string& first, const std::string& last, ScanObserver& observer) {
    EXPECT_EQ(CheckBackupRange(device, first, last, settings), UiSlot::None);
    return BackupToImage(device, settings, target, true, observer, control);
  }
  BackupOutcome Run(const std::string& first, const std::string& last) {
    ScanObserver quiet;
    return Run(first, last, quiet);
  }
  std::vector<uint8_t> bytes;
  SourceDevice device;
  ScanSettings settings;
  ScanControl control;
  testing::TempFolder folder;
  // folder is declared before target, so it is already constructed when its path builds the target
  // name.
  std::string target = folder.Path() + "copy.img";
};

TEST(Backup, WholeSourceIsCopiedByteForByte) {
  Backup backup(Patterned(1000));
  const BackupOutcome outcome = backup.Run("0", "999");
  EXPECT_EQ(outcome.result, BackupResult::Finished);
  EXPECT_EQ(testing::ReadWholeFile(backup.target), backup.bytes);
}

// Records every progress percent text; when the count reaches cancelAfter it sets searchCancelled
// on cancelAt, cancelling the copy at a chosen report.
struct Recorder : ScanObserver {
  std::vector<std::string> percents;
  ScanControl* cancelAt = nullptr;
  size_t cancelAfter = 0;
  void SearchChanged(const SearchView& view) override {
    percents.push_back(view.percent);
    if (cancelAt && percents.size() == cancelAfter) cancelAt->searchCancelled = true;
  }
};

TEST(Backup, OneSectorRange) {
  Backup backup(Patterned(300));
  Recorder recorder;
  EXPECT_EQ(backup.Run("100", "100", recorder).result, BackupResult::Finished);
  const auto copy = testing::ReadWholeFile(backup.target);
  EXPECT_EQ(copy, std::vector<uint8_t>(backup.bytes.begin() + 100 * 512,
                                       backup.bytes.begin() + 101 * 512));
  // A one-sector copy reports progress exactly once, at zero.
  EXPECT_EQ(recorder.percents, std::vector<std::string>{"Percent: 0.00%"});
}

TEST(Backup, UnreadableSectorsBecomeZerosAndAreCounted) {
  // Sectors 130, 131 and the last one, 399, fail to read; the expected copy has those 512-byte
  // spans zeroed and the outcome counts 3.
  Backup backup(Patterned(400), {130, 131, 399});
  const BackupOutcome outcome = backup.Run("0", "399");
  EXPECT_EQ(outcome.result, BackupResult::FinishedBadSectors);
  EXPECT_EQ(outcome.badSectors, 3);
  auto expected = backup.bytes;
  for (int64_t s : {130, 131, 399}) std::fill_n(expected.begin() + s * 512, 512, 0);
  EXPECT_EQ(testing::ReadWholeFile(backup.target), expected);
}

// A cancelled image holds exactly what was copied: reserved at full length,
// it would otherwise pass for a complete copy.
TEST(Backup, CancelCutsTheImageToWhatWasCopied) {
  Backup backup(Patterned(1000));
  Recorder recorder;
  recorder.cancelAt = &backup.control;
  recorder.cancelAfter = 2;
  const BackupOutcome outcome = backup.Run("0", "999", recorder);
  EXPECT_EQ(outcome.result, BackupResult::Cancelled);
  // Cancelling at the second report leaves 256 sectors copied, which is 2 * 65536 bytes, and the
  // file must hold no more than that.
  EXPECT_EQ(outcome.copiedSectors, 2 * 128);
  const auto copy = testing::ReadWholeFile(backup.target);
  EXPECT_EQ(copy, std::vector<uint8_t>(backup.bytes.begin(), backup.bytes.begin() + 2 * 65536));
}

TEST(Backup, RangeChecksAndTargets) {
  Backup backup(Patterned(100));
  // On a 100-sector source, these ranges must be refused: last before first, a negative first, a
  // last of 100 past the end, and a first that is not a number.
  for (const auto& [first, last] :
       {std::pair{"5", "4"}, std::pair{"-1", "4"}, std::pair{"0", "100"}, std::pair{"x", "5"}})
    EXPECT_EQ(CheckBackupRange(backup.device, first, last, backup.settings),
              UiSlot::BackupRangeInvalid)
        << first << " " << last;
  // Fresh settings take the full range 0 to 99 for the target cases below.
  ScanSettings settings;
  ASSERT_EQ(CheckBackupRange(backup.device, "0", "99", settings), UiSlot::None);
  ScanObserver quiet;
  // Each target that cannot be created says why, and an existing file is
  // replaced only when the user agreed.
  testing::TempFolder targets;
  testing::WriteWholeFile(targets.Path() + "old.img", {1, 2, 3});
  // A missing folder gives ENOENT; a folder gives EISDIR even when replacing is allowed; an
  // existing file gives EEXIST without consent. Each also gives CannotCreate and its own text.
  const struct {
    std::string target;
    bool replace;
    int error;
    StatusText says;
  } refused[] = {
      {"/nonexistent/folder/x.img", false, ENOENT, StatusText::BackupTargetMissingFolder},
      {targets.Path(), false, EISDIR, StatusText::BackupTargetIsFolder},
      {targets.Path(), true, EISDIR, StatusText::BackupTargetIsFolder},
      {targets.Path() + "old.img", false, EEXIST, StatusText::BackupTargetExists},
  };
  for (const auto& c : refused) {
    const BackupOutcome outcome =
        BackupToImage(backup.device, settings, c.target, c.replace, quiet, backup.control);
    EXPECT_EQ(outcome.result, BackupResult::CannotCreate) << c.target;
    EXPECT_EQ(outcome.error, c.error) << c.target;
    EXPECT_EQ(BackupFailureText(outcome), StatusMessage(c.says)) << c.target;
  }
  // The refused attempts left old.img as it was; with replace set, it is then overwritten by the
  // full 100-sector copy.
  EXPECT_EQ(testing::ReadWholeFile(targets.Path() + "old.img"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(BackupToImage(backup.device, settings, targets.Path() + "old.img", true, quiet,
                          backup.control)
                .result,
            BackupResult::Finished);
  EXPECT_EQ(testing::ReadWholeFile(targets.Path() + "old.img"), backup.bytes);
  // The source image itself as the target: refused before anything is created.
  testing::TempFolder folder;
  const std::string image = folder.Path() + "card.img";
  testing::WriteWholeFile(image, backup.bytes);
  SourceDevice fileSource;
  // The image file itself is opened as the source, so the same path must count as being on the
  // source while a sibling file does not.
  ASSERT_EQ(OpenSourcePath(fileSource, image, false, image).failureSlot, UiSlot::None);
  EXPECT_TRUE(IsBackupTargetOnSource(fileSource, image));
  EXPECT_FALSE(IsBackupTargetOnSource(fileSource, folder.Path() + "other.img"));
}

TEST(Backup, FullTargetIsAnErrorNotFinished) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  Backup backup(Patterned(200));
  backup.target = "/dev/full";  // every write fails with ENOSPC
  const BackupOutcome outcome = backup.Run("0", "199");
  // Either failure result is accepted, as long as the copy does not report Finished.
  EXPECT_TRUE(outcome.result == BackupResult::WriteFailed ||
              outcome.result == BackupResult::NoSpace);
}

}  // namespace
}  // namespace snapsalvage
