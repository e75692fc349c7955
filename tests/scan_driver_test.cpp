#include "operations/rescue.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tests/test_support.h"
#include "texts/status_texts.h"

namespace snapsalvage {
namespace {

using testing::MakeJpeg;
using testing::TempFolder;

using Driver = testing::ScanBench;

std::vector<uint8_t> Blank(int sectors) {
  return std::vector<uint8_t>(size_t(sectors) * 512, 0);
}
void Put(std::vector<uint8_t>& image, int64_t sector, const std::vector<uint8_t>& bytes) {
  std::memcpy(image.data() + sector * 512, bytes.data(), bytes.size());
}

TEST(ScanChecks, RefusalsInOrder) {
  Driver d(Blank(64));
  struct Case {
    const char* name;
    void (*change)(ScanRequest&);
    UiSlot slot;
    ScanField focus;
  };
  const Case cases[] = {
      {"no type", [](ScanRequest& r) { r.typeMask = 0; }, UiSlot::NoTypeChosen, ScanField::None},
      {"no folder", [](ScanRequest& r) { r.outputFolder = ""; }, UiSlot::NoOutputFolder,
       ScanField::OutputFolder},
      {"missing folder", [](ScanRequest& r) { r.outputFolder = "/nonexistent/x"; },
       UiSlot::NoOutputFolder, ScanField::OutputFolder},
      {"bad start", [](ScanRequest& r) { r.dateFrom = kBadDate; }, UiSlot::None,
       ScanField::DateFrom},
      {"bad end", [](ScanRequest& r) { r.dateTo = kBadDate; }, UiSlot::None, ScanField::DateTo},
      {"end before start",
       [](ScanRequest& r) {
         r.dateFrom = 40000;
         r.dateTo = 39999;
       },
       UiSlot::None, ScanField::DateTo},
      {"negative first", [](ScanRequest& r) { r.firstSectorText = "-1"; }, UiSlot::ScanRangeInvalid,
       ScanField::None},
      {"first above last",
       [](ScanRequest& r) {
         r.firstSectorText = "9";
         r.lastSectorText = "8";
       },
       UiSlot::ScanRangeInvalid, ScanField::None},
      {"past the source", [](ScanRequest& r) { r.lastSectorText = "64"; }, UiSlot::ScanRangeInvalid,
       ScanField::None},
      {"not a number", [](ScanRequest& r) { r.lastSectorText = "12x"; }, UiSlot::ScanRangeInvalid,
       ScanField::None},
  };
  for (const Case& c : cases) {
    ScanRequest saved = d.request;
    c.change(d.request);
    const ScanCheck check = d.Check();
    EXPECT_FALSE(check.ok) << c.name;
    EXPECT_EQ(check.slot, c.slot) << c.name;
    EXPECT_EQ(check.focus, c.focus) << c.name;
    d.request = saved;
  }
  d.request.dateFrom = kBadDate;
  EXPECT_EQ(d.Check().Message(), StatusMessage(StatusText::BadStartDate));
  d.request =
      ScanRequest{d.request.typeMask, d.output.Path(), kNoTime, kOpenEndDate, true, "0", "63"};
  const ScanCheck ok = d.Check();
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(d.settings.outputFolder.back(), '/');
  EXPECT_EQ(d.settings.lastSector, 63);
}

TEST(ScanDriver, KnownPhaseReadsOnlyClusterStarts) {
  auto image = Blank(64);
  const std::vector<uint8_t> jpegStart = {0xFF, 0xD8, 0xFF, 0xE1};
  for (int n : {3, 5, 11, 19}) Put(image, n, jpegStart);
  Driver d(image);
  d.device.active.sectorsPerCluster = 8;
  d.device.active.clusterPhase = 3;
  d.choices.clusterItem = 3;  // 4K: 8 sectors
  const ScanSummary summary = d.Run();
  ASSERT_EQ(d.candidates.size(), 3u);
  EXPECT_EQ(d.candidates[0].sector, 3);
  EXPECT_EQ(d.candidates[1].sector, 11);
  EXPECT_EQ(d.candidates[2].sector, 19);
  EXPECT_EQ(summary.found, 3);
  EXPECT_EQ(summary.phaseUsed, 3);
}

TEST(PhaseVote, MajorityWinsAndTiesGoLow) {
  CandidateList list = {{5, JpegApp}, {8, JpegApp}, {13, JpegApp}, {21, JpegApp}};
  EXPECT_EQ(ElectClusterPhase(list, 8), 5);
  EXPECT_EQ(list.size(), 3u);
  CandidateList tie = {{2, JpegOther}, {6, JpegApp}, {10, JpegOther}};
  EXPECT_EQ(ElectClusterPhase(tie, 8), 2);
  EXPECT_EQ(tie.size(), 2u);
  CandidateList packets = {{1, Mpeg2PsPack}, {1 + 8, MpegTs}, {4, Gif89a}};
  EXPECT_EQ(ElectClusterPhase(packets, 8), 4);
}

TEST(ScanDriver, DirectoryClusterIsReservedBeforeCarving) {
  // A directory sector at 100 and a JPEG that would run through 101-103:
  // with spc 4 and phase 0 the directory's cluster 100-103 is off limits.
  auto image = Blank(160);
  std::vector<uint8_t> dir(512, 0);
  std::memcpy(dir.data(), "DCIM       ", 11);
  dir[11] = 0x10;
  dir[24] = 0x21;
  dir[25] = 0x3A;  // 2009-01-01
  Put(image, 100, dir);
  const auto photo = MakeJpeg(320, 240);
  std::vector<uint8_t> spliced(photo.begin(), photo.begin() + 512);
  Put(image, 96, spliced);  // its first sector at 96, the rest after the directory cluster
  std::vector<uint8_t> rest(photo.begin() + 512, photo.end());
  Put(image, 97,
      std::vector<uint8_t>(rest.begin(), rest.begin() + std::min<size_t>(rest.size(), 3 * 512)));
  if (rest.size() > 3 * 512)
    Put(image, 104, std::vector<uint8_t>(rest.begin() + 3 * 512, rest.end()));
  Driver d(image);
  d.device.active.sectorsPerCluster = 4;
  d.device.active.clusterPhase = 0;
  d.choices.clusterItem = 2;
  const ScanSummary summary = d.Run();
  EXPECT_EQ(summary.savedFiles, 1);
  EXPECT_EQ(d.candidates.back().code, FatDirectory);
  EXPECT_EQ(d.candidates.back().sector, 104);  // advanced past its cluster
  EXPECT_EQ(d.output.Read("AAAAAADS.JPG"), photo);
}

TEST(ScanDriver, JpegsWithoutAppMarkerAreRescuedInTheSecondPass) {
  const auto photo = MakeJpeg(320, 240, "2011:01:01 10:00:00");
  // The same picture without its JFIF and EXIF segments starts FF D8 FF DB.
  std::vector<uint8_t> bare = {0xFF, 0xD8};
  size_t at = 2;
  while (photo[at + 1] == 0xE0 || photo[at + 1] == 0xE1)
    at += 2 + (photo[at + 2] << 8 | photo[at + 3]);
  bare.insert(bare.end(), photo.begin() + long(at), photo.end());
  auto image = Blank(400);
  Put(image, 10, photo);
  Put(image, 200, bare);
  Driver d(image);
  // One percentage over both passes: it never falls back, and ends full.
  struct Progress : ScanObserver {
    std::vector<int> percents;
    void RecoveryChanged(const RecoveryView& view) override {
      percents.push_back(std::stoi(view.progress.substr(view.progress.find(' ') + 1)));
    }
  } progress;
  EXPECT_EQ(d.Run(progress).savedFiles, 2);
  EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()));
  EXPECT_EQ(progress.percents.back(), 100);
  ASSERT_EQ(d.candidates.size(), 2u);
  EXPECT_EQ(d.candidates[1].code, JpegOther);
  EXPECT_EQ(d.output.Read("AAAAAAHS.JPG"), bare);
}

struct StopAfter : ScanObserver {
  ScanControl* control = nullptr;
  int candidatesLeft = 0;
  bool cancelSearch = false;
  std::vector<std::string> progress;
  void SearchChanged(const SearchView&) override {
    if (cancelSearch) control->searchCancelled = true;
  }
  void RecoveryChanged(const RecoveryView& view) override {
    progress.push_back(view.progress);
    if (--candidatesLeft == 0) control->runState = RunState::StopRequested;
  }
};

TEST(ScanDriver, StopEndsBothPassesAndCancelKeepsWhatWasFound) {
  const auto photo = MakeJpeg(320, 240);
  auto image = Blank(2000);
  for (int n : {100, 600, 1100, 1600}) Put(image, n, photo);
  {
    Driver d(image);
    StopAfter stop;
    stop.control = &d.control;
    stop.candidatesLeft = 2;
    const ScanSummary summary = d.Run(stop);
    EXPECT_EQ(summary.savedFiles, 2);  // the two highest
    EXPECT_TRUE(summary.stopped);
    EXPECT_EQ(stop.progress, (std::vector<std::string>{"Progress: 25%", "Progress: 50%"}));
  }
  {
    Driver d(image);
    StopAfter cancel;
    cancel.control = &d.control;
    cancel.cancelSearch = true;  // at the first candidate
    const ScanSummary summary = d.Run(cancel);
    EXPECT_EQ(d.candidates.size(), 1u);
    EXPECT_EQ(summary.savedFiles, 1);
    EXPECT_EQ(cancel.progress.back(), "Progress: 100%");
    EXPECT_EQ(ScanEndText(summary), "Rescued file 1");
  }
}

// A photo whose data breaks is written as found but never counted as
// rescued: the end message counts it apart, and so does the report.
TEST(ScanDriver, DamagedPhotosAreCountedApartFromTheRescued) {
  auto damaged = MakeJpeg(320, 240);
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64; ++i)
    if (damaged[i] != 0xFF && damaged[i - 1] != 0xFF) damaged[i] ^= 0x5A;
  auto image = Blank(1000);
  Put(image, 100, MakeJpeg(320, 240));
  Put(image, 500, damaged);
  Driver d(image);
  const ScanSummary summary = d.Run();
  EXPECT_EQ(summary.savedFiles, 1);
  EXPECT_EQ(summary.damagedFiles, 1);
  ASSERT_EQ(summary.files.size(), 2u);
  EXPECT_EQ(summary.files[1].verdict, Verdict::Damaged);
  EXPECT_EQ(ScanEndText(summary),
            "Rescued file 1\nDamaged files written, not counted as rescued: 1");
}

// Ctrl-C in the search asks for a stop, not only for the search's end: the
// run ends stopped even when nothing was found before it.
TEST(ScanDriver, StopAskedInTheSearchHoldsWithNothingFound) {
  auto image = Blank(2000);
  Put(image, 1500, MakeJpeg(320, 240));
  Driver d(image);
  struct Interrupt : ScanObserver {
    ScanControl* control = nullptr;
    void ProcessPendingEvents() override {
      control->searchCancelled = true;
      control->runState = RunState::StopRequested;
    }
  } interrupt;
  interrupt.control = &d.control;
  const ScanSummary summary = d.Run(interrupt);
  EXPECT_TRUE(d.candidates.empty());
  EXPECT_TRUE(summary.stopped);
  EXPECT_EQ(summary.savedFiles, 0);
}

TEST(ScanDriver, UnreadableSectorsAreSkippedInTheSearch) {
  const auto photo = MakeJpeg(320, 240);
  auto image = Blank(600);
  Put(image, 300, photo);
  Driver d(image);
  // A bad sector in the same read-ahead window as the photo's start: the
  // window fails, the direct read of the photo's sector does not. Each bad
  // sector counts once, however often the read-ahead meets it.
  auto owned = std::make_unique<testing::FaultySource>(image, std::set<int64_t>{290, 291, 500});
  OpenSourceFrom(d.device, std::move(owned), false, "bad");
  const ScanSummary summary = d.Run();
  EXPECT_EQ(summary.found, 1);
  EXPECT_EQ(summary.unreadableSectors, 3);
  EXPECT_EQ(summary.sourceEndedAt, -1);
  EXPECT_EQ(ScanEndText(summary), "Rescued file 1\nUnreadable sectors: 3");
}

// Every start a carver gives up is counted against its format, with its
// reason; a decode that fails beside the scan counts as well.
TEST(ScanDriver, RefusalsAreCountedByFormatAndReason) {
  auto image = Blank(200);
  // A thumbnail: written, and its sectors go back.
  const auto thumbnail = MakeJpeg(160, 120);
  Put(image, 10, thumbnail);
  // A photo whose header reads but whose decoder stops at a second frame
  // header after the scan, as a fatal error.
  auto broken = MakeJpeg(320, 240);
  broken.insert(broken.end() - 2,
                {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x10, 0x00, 0x10, 0x01, 0x01, 0x11, 0x00});
  Put(image, 40, broken);
  // A PNG signature whose first chunk is no chunk.
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                              0,    0,   0,   13,  '?',  '?',  '?',  '?'};
  Put(image, 150, png);
  Driver d(image);
  d.request.typeMask = kTypeJpeg | kTypePng;
  const ScanSummary summary = d.Run();
  const RefusalCounts& refusals = summary.refusals;
  EXPECT_EQ(refusals.Count("JPEG", Refusal::Thumbnail), 1);
  EXPECT_EQ(refusals.Count("JPEG", Refusal::ValidationFailed), 1);
  EXPECT_EQ(refusals.Count("PNG", Refusal::StructureBroken), 1);
  EXPECT_EQ(refusals.ByFormat().size(), 2u);
  EXPECT_EQ(d.output.Files(), std::vector<std::string>{testing::OutputName(10, ".JPG")});
}

}  // namespace
}  // namespace snapsalvage

namespace snapsalvage {
namespace {

// The block device that holds a folder, when this machine exposes one.
std::string DeviceHolding(const std::string& folder) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return "";
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev)) + "/uevent");
  std::string line, node;
  while (std::getline(uevent, line))
    if (line.rfind("DEVNAME=", 0) == 0) node = "/dev/" + line.substr(8);
  struct stat dev {};
  return (stat(node.c_str(), &dev) == 0 && S_ISBLK(dev.st_mode)) ? node : "";
}

TEST(ScanChecks, OutputOnTheSourceDeviceIsRefused) {
  TempFolder output;
  const std::string device = DeviceHolding(output.Path());
  SourceDevice source;
  if (device.empty() || OpenSourcePath(source, device, true, device).failureSlot != UiSlot::None)
    GTEST_SKIP() << "no readable block device holds " << output.Path();
  ClusterChoices choices;
  choices.clusterItem = 0;
  ScanRequest request;
  request.outputFolder = output.Path();
  request.firstSectorText = "0";
  request.lastSectorText = "0";
  ScanSettings settings;
  const ScanCheck check = CheckScanRequest(request, source, choices, settings);
  EXPECT_EQ(check.slot, UiSlot::OutputOnSource);
  EXPECT_EQ(check.focus, ScanField::OutputFolder);
}

}  // namespace
}  // namespace snapsalvage
